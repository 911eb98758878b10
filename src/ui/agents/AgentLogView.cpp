#include "ui/agents/AgentLogView.h"

#include "ui/agents/AgentLogModel.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/Theme.h"

#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>

namespace {

struct LogStyle
{
    TextStyle time{Type::caption, Type::regular};
    TextStyle text{Type::callout, Type::regular};
    int gap = Space::m;     // between the time and the text
    int spacing = 6;        // between two lines
    int maximumHeight = 190;
};

const LogStyle logStyle;

//   time ┬ gap ┬ text, wrapped ………………………
//                 ……………………………………………
//   spacing
class LogDelegate : public QStyledItemDelegate
{
public:
    explicit LogDelegate(QListView *view) : QStyledItemDelegate(view), m_view(view) {}

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        const QRect box = textBox(QRect(0, 0, m_view->viewport()->width(), 0), index);
        const int lineHeight = QFontMetrics(monospaceFont(logStyle.time)).height();
        return {m_view->viewport()->width(), std::max(box.height(), lineHeight) + logStyle.spacing};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        const QFont timeFont = monospaceFont(logStyle.time);
        const QFont textFont = logStyle.text.font();
        const int textAscent = QFontMetrics(textFont).ascent();
        painter->setFont(timeFont);
        painter->setPen(Tint::secondary().color());
        // Both on the same baseline.
        painter->drawText(QPoint(option.rect.left(), option.rect.top() + textAscent), index.data(AgentLogModel::TimeRole).toString());
        painter->setFont(textFont);
        painter->setPen(Tint::primary().color());
        painter->drawText(textBox(option.rect, index), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
                          index.data(AgentLogModel::TextRole).toString());
        painter->restore();
    }

private:
    static int timeWidth()
    {
        return QFontMetrics(monospaceFont(logStyle.time)).horizontalAdvance(QStringLiteral("00:00:00"));
    }

    static QRect textBox(const QRect &row, const QModelIndex &index)
    {
        const int left = row.left() + timeWidth() + logStyle.gap;
        const QRect room(left, row.top(), std::max(1, row.right() - left), 100000);
        const QRect used = QFontMetrics(logStyle.text.font())
                               .boundingRect(room, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
                                             index.data(AgentLogModel::TextRole).toString());
        return {left, row.top(), room.width(), used.height()};
    }

    QListView *m_view;
};

} // namespace

AgentLogView::AgentLogView(AgentLogModel *model, QWidget *parent)
    : QListView(parent)
{
    setModel(model);
    setItemDelegate(new LogDelegate(this));
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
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
        if (!m_scrolling)
            m_follow = atBottom();
    });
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
    connect(model, &QAbstractItemModel::modelReset, this, [this, scrollToEnd] {
        m_follow = true;
        scrollToEnd();
        updateGeometry();
    });
    connect(model, &QAbstractItemModel::rowsInserted, this, [this] { updateGeometry(); });
    connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { updateGeometry(); });
}

bool AgentLogView::atBottom() const
{
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum() - logStyle.spacing;
}

QSize AgentLogView::sizeHint() const
{
    // As tall as the lines, up to the maximum height.
    int height = 0;
    for (int row = 0; row < model()->rowCount() && height < logStyle.maximumHeight; ++row)
        height += sizeHintForRow(row);
    return {QListView::sizeHint().width(), std::min(height, logStyle.maximumHeight)};
}

void AgentLogView::resizeEvent(QResizeEvent *event)
{
    QListView::resizeEvent(event);
    // Wrapped heights depend on the width.
    scheduleDelayedItemsLayout();
}
