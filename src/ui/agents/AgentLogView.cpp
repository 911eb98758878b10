/*
 * Paints log rows by hand and keeps the list at its end while the user is there. The delegate's
 * layout() computes the boxes for both sizeHint() and paint(), so the height reserved matches what
 * is drawn. That height depends on the viewport's width and on the fold state, so a resize or a
 * dataChanged from the model schedules a new layout. Following is held in m_follow, which the
 * scroll bar updates except while m_scrolling marks a scroll made by the view itself.
 */
#include "ui/agents/AgentLogView.h"

#include "ui/agents/AgentLogModel.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/LogicalText.h"
#include "ui/kit/Painting.h"
#include "ui/kit/Symbols.h"
#include "ui/kit/Theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QtMath>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>

namespace {

// Measures shared by the delegate and the view. The spacing is part of each row's height and also
// the tolerance of atBottom().
struct LogStyle
{
    TextStyle time{Type::caption, Type::regular};
    TextStyle text{Type::callout, Type::regular};
    TextStyle detail{Type::caption, Type::regular};
    int gap = Space::m;     // between the time, the fold mark and the text
    int spacing = 6;        // between two lines
    int maximumHeight = 190;
    qreal chevron = Type::caption;
    int detailPadding = Space::sm;
    int detailTop = Space::xs;
    qreal detailRadius = 6;
    qreal detailFill = 0.06;
    qreal selectionFill = 0.14;
    qreal selectionRadius = 5;
};

const LogStyle logStyle;

//   time ┬ gap ┬ › ┬ gap ┬ text, wrapped ………………………
//                         ……………………………………………
//                         ┌ first lines printed (unfolded) ┐
//                         └────────────────────────────────┘
//   spacing
class LogDelegate : public QStyledItemDelegate
{
public:
    explicit LogDelegate(QListView *view) : QStyledItemDelegate(view), m_view(view) {}

    // Measures against the viewport's current width, from a rectangle at the origin whose height
    // plays no part. The option is ignored.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        const Boxes boxes = layout(QRect(0, 0, m_view->viewport()->width(), 0), index);
        const int lineHeight = QFontMetrics(monospaceFont(logStyle.time)).height();
        // QRect::bottom() is the last pixel inside, hence the + 1: a text 34 high starting at 0
        // has bottom() 33, and with a spacing of 6 the row takes 40. The time's line height is the
        // minimum, whatever the text measures.
        const int bottom = boxes.detail.isValid() ? boxes.detail.bottom() + 1 : boxes.text.bottom() + 1;
        return {m_view->viewport()->width(), std::max(bottom, lineHeight) + logStyle.spacing};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        const Boxes boxes = layout(option.rect, index);
        if (option.state & QStyle::State_Selected) {
            PainterHighQualityEnabler hq(*painter);
            // Stops half the spacing, 3 pixels, above the row's end, so neighbouring selected rows
            // stay visibly apart.
            const QRectF row = QRectF(option.rect).adjusted(0, 0, 0, -logStyle.spacing / 2.0);
            Shapes::fill(*painter, row, Shapes::Shape::rounded(logStyle.selectionRadius),
                         Tint(NimbrelTheme::indigo()).color(logStyle.selectionFill));
        }
        const QFont timeFont = monospaceFont(logStyle.time);
        const QFont textFont = logStyle.text.font();
        // drawText() at a point takes the baseline, not the top. The text font's ascent therefore
        // serves for the time too, although its own font differs.
        const int textAscent = QFontMetrics(textFont).ascent();
        painter->setFont(timeFont);
        painter->setPen(Tint::secondary().color());
        // Both on the same baseline.
        painter->drawText(QPoint(option.rect.left(), option.rect.top() + textAscent), index.data(AgentLogModel::TimeRole).toString());
        const bool expanded = index.data(AgentLogModel::ExpandedRole).toBool();
        if (boxes.chevron.isValid())
            Symbols::draw(*painter, boxes.chevron, expanded ? u"chevron.down" : u"chevron.right", Tint::secondary().color(),
                          logStyle.chevron);
        // Lines and outputs hold commands: laid out as stored, left to right, never reordered
        // by bidirectional text (LogicalText).
        painter->setPen(Tint::primary().color());
        LogicalText::draw(*painter, boxes.text.topLeft(), index.data(AgentLogModel::TextRole).toString(), textFont,
                          boxes.text.width(), QTextOption::WrapAtWordBoundaryOrAnywhere);
        if (boxes.detail.isValid()) {
            PainterHighQualityEnabler hq(*painter);
            Shapes::fill(*painter, QRectF(boxes.detail), Shapes::Shape::rounded(logStyle.detailRadius),
                         Tint::primary().color(logStyle.detailFill));
            painter->setPen(Tint::secondary().color());
            // Same margins as in layout(): a different inner width here would wrap the output
            // differently and spill out of the measured box.
            const QRect inner = boxes.detail.marginsRemoved(detailMargins());
            LogicalText::draw(*painter, inner.topLeft(), index.data(AgentLogModel::DetailRole).toString(),
                              monospaceFont(logStyle.detail), inner.width(), QTextOption::WrapAnywhere);
        }
        painter->restore();
    }

private:
    // A box left at its default is an invalid QRect, which is how paint() and sizeHint() know that
    // there is nothing to draw or count there.
    struct Boxes
    {
        QRect chevron; // invalid without a detail
        QRect text;
        QRect detail;  // invalid while folded
    };

    static QMargins detailMargins()
    {
        return {logStyle.detailPadding, logStyle.detailPadding, logStyle.detailPadding, logStyle.detailPadding};
    }

    // Uses the left, right and top of `row` but not its height, so sizeHint() can call it before
    // the height is known.
    static Boxes layout(const QRect &row, const QModelIndex &index)
    {
        Boxes boxes;
        // A fixed sample in the monospaced font gives each row the same time column, so the texts
        // line up.
        const int timeWidth = QFontMetrics(monospaceFont(logStyle.time)).horizontalAdvance(QStringLiteral("00:00:00"));
        const int mark = qCeil(Symbols::extent(logStyle.chevron));
        const int markLeft = row.left() + timeWidth + logStyle.gap;
        // Room for the fold mark is kept even on lines without a detail, so their text starts at
        // the same place as the others.
        const int left = markLeft + mark + logStyle.gap;
        const QString detail = index.data(AgentLogModel::DetailRole).toString();
        // Centred on the first line of text, not on the whole wrapped block.
        if (!detail.isEmpty())
            boxes.chevron = QRect(markLeft, row.top() + (QFontMetrics(logStyle.text.font()).height() - mark) / 2, mark, mark);
        // Never below 1, since a very narrow view could otherwise give the text a zero or negative
        // width.
        const int width = std::max(1, row.right() - left);
        const qreal used = LogicalText::height(index.data(AgentLogModel::TextRole).toString(), logStyle.text.font(), width,
                                               QTextOption::WrapAtWordBoundaryOrAnywhere);
        boxes.text = QRect(left, row.top(), width, qCeil(used));
        if (!detail.isEmpty() && index.data(AgentLogModel::ExpandedRole).toBool()) {
            // The height is arbitrary; only inner.width() is used from this rectangle.
            const QRect inner = QRect(left, 0, width, 100000).marginsRemoved(detailMargins());
            const qreal printed =
                LogicalText::height(detail, monospaceFont(logStyle.detail), inner.width(), QTextOption::WrapAnywhere);
            // The printed height is rounded up so the last line is not cut, then padded above and
            // below: 41.2 becomes 42 plus twice the padding.
            boxes.detail = QRect(left, boxes.text.bottom() + 1 + logStyle.detailTop, width,
                                 qCeil(printed) + 2 * logStyle.detailPadding);
        }
        return boxes;
    }

    QListView *m_view;
};

} // namespace

AgentLogView::AgentLogView(AgentLogModel *model, QWidget *parent)
    : QListView(parent)
    , m_model(model)
{
    setModel(model);
    // The view does not take ownership of a delegate set this way; it is freed with the view
    // because the view is its parent.
    setItemDelegate(new LogDelegate(this));
    setFrameShape(QFrame::NoFrame);
    // Lines are selected with the mouse (Shift and Ctrl extend) and copied with Ctrl+C.
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Without focus, Ctrl+C would not reach keyPressEvent(). A click gives it, while the Tab key
    // passes the log by.
    setFocusPolicy(Qt::ClickFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // atBottom() compares scroll values with a distance in pixels, so the bar must count pixels
    // rather than rows.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(false);
    setWordWrap(true);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    setMaximumHeight(logStyle.maximumHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    // The user scrolling up stops following; scrolling back to the bottom resumes it.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        // scrollToBottom() also changes the value; without this test, a scroll of our own could be
        // taken for the user's and switch following off.
        if (!m_scrolling)
            m_follow = atBottom();
    });
    // The zero timer waits for the next turn of the event loop, and passing `this` as its context
    // cancels it if the view is destroyed first. m_follow is tested again inside because the user
    // may have scrolled up in between.
    auto scrollToEnd = [this] {
        if (!m_follow)
            return;
        // After the view has laid out the new rows.
        QTimer::singleShot(0, this, [this] {
            if (!m_follow)
                return;
            m_scrolling = true;
            scrollToBottom();
            m_scrolling = false;
        });
    };
    connect(model, &QAbstractItemModel::rowsInserted, this, scrollToEnd);
    // A view opened on a log already under way starts at its latest lines.
    scrollToEnd();
    // After a reset the old scroll position means nothing, so following resumes even if the user
    // had scrolled up.
    connect(model, &QAbstractItemModel::modelReset, this, [this, scrollToEnd] {
        m_follow = true;
        scrollToEnd();
        updateGeometry();
    });
    connect(model, &QAbstractItemModel::rowsInserted, this, [this] { updateGeometry(); });
    // A click on a line with a detail unfolds it; its height changes, so the rows are laid out again.
    connect(this, &QAbstractItemView::clicked, model, &AgentLogModel::toggleExpanded);
    // The list keeps the row positions it computed, so without a new layout an unfolded detail
    // would be painted over the rows below.
    connect(model, &QAbstractItemModel::dataChanged, this, [this] {
        scheduleDelayedItemsLayout();
        updateGeometry();
    });
    connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { updateGeometry(); });
}

bool AgentLogView::atBottom() const
{
    // With a maximum of 500, a value of 494 still counts as the bottom and 493 does not. A log too
    // short to scroll has value and maximum equal, so it counts too.
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum() - logStyle.spacing;
}

QSize AgentLogView::sizeHint() const
{
    // As tall as the lines, up to the maximum height.
    int height = 0;
    // Stops measuring once the maximum is reached, so a long log costs a few rows: at 40 pixels
    // each, five rows give 200, cut to 190 below.
    for (int row = 0; row < model()->rowCount() && height < logStyle.maximumHeight; ++row)
        height += sizeHintForRow(row);
    return {QListView::sizeHint().width(), std::min(height, logStyle.maximumHeight)};
}

QString AgentLogView::selectedText() const
{
    return m_model->plainText(selectionModel()->selectedIndexes());
}

void AgentLogView::keyPressEvent(QKeyEvent *event)
{
    // Taken before the base class, whose own copy handles just the current row's text. With
    // nothing selected the clipboard is left as it was, but the key still counts as handled.
    if (event->matches(QKeySequence::Copy)) {
        const QString text = selectedText();
        if (!text.isEmpty())
            QGuiApplication::clipboard()->setText(text);
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void AgentLogView::resizeEvent(QResizeEvent *event)
{
    QListView::resizeEvent(event);
    // Wrapped heights depend on the width.
    scheduleDelayedItemsLayout();
}
