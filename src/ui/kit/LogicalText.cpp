/*
 * Lays out, measures and draws text in stored order, and builds a selectable view on top of that.
 * Text first goes through laidOutText, which adds one mark in front, then through layOut, which
 * breaks it into lines. The view keeps one such layout for painting and hit testing, and must
 * rebuild it whenever its width or font changes. Anchor and cursor are positions in the stored
 * text, so each crossing to the layout adds one and each return subtracts one.
 */
#include "ui/kit/LogicalText.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QtMath>

#include <algorithm>

namespace {

struct LogicalTextStyle
{
    qreal selectionFill = 0.22;
};

const LogicalTextStyle logicalTextStyle;

} // namespace

namespace LogicalText {

QString laidOutText(const QString &text)
{
    // The whole text inside one left-to-right override (U+202D … U+202C): every character,
    // Hebrew and Arabic letters and digits included, takes the next place to the right.
    // (Qt 6.4 has no switch that turns the bidirectional algorithm off: a left-to-right
    // paragraph direction alone still reverses a run of right-to-left letters.) Nothing
    // inside may end the override early, so each character that could (an embedding or
    // isolate control, a paragraph break) is replaced by one that cannot, one for one, and a
    // position in `text` is the same position plus one in the layout.
    QString shown;
    // Two extra places for the opening and closing marks; an empty text yields just those two.
    shown.reserve(text.size() + 2);
    shown += QChar(0x202D);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\n' || u == 0x2029)
            shown += QChar::LineSeparator; // breaks the line, not the paragraph
        else if (u == u'\r')
            shown += QLatin1Char(' ');
        else if ((u >= 0x1C && u <= 0x1E) || u == 0x85 || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
            shown += QChar::ReplacementCharacter;
        else
            shown += c;
    }
    shown += QChar(0x202C);
    return shown;
}

qreal layOut(QTextLayout &layout, const QString &text, const QFont &font, qreal width, QTextOption::WrapMode wrap)
{
    const QString shown = laidOutText(text);
    layout.clearLayout();
    layout.setText(shown);
    layout.setFont(font);
    // AlignAbsolute keeps left meaning left whatever the text direction.
    QTextOption option(Qt::AlignLeft | Qt::AlignAbsolute);
    option.setWrapMode(wrap);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    // Keeps the shaped glyphs after layout, so repeated painting and cursor lookups need not shape
    // the text again.
    layout.setCacheEnabled(true);
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A width of zero or less is raised to 1, so a widget not yet given any room can still be
        // laid out.
        line.setLineWidth(std::max<qreal>(1, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

qreal height(const QString &text, const QFont &font, qreal width, QTextOption::WrapMode wrap)
{
    // A throwaway layout, so asking for the height at some trial width leaves the view's own
    // layout alone.
    QTextLayout layout;
    return layOut(layout, text, font, width, wrap);
}

void draw(QPainter &painter, const QPointF &topLeft, const QString &text, const QFont &font, qreal width,
          QTextOption::WrapMode wrap)
{
    QTextLayout layout;
    layOut(layout, text, font, width, wrap);
    layout.draw(&painter, topLeft);
}

} // namespace LogicalText

LogicalTextView::LogicalTextView(const QString &text, const QFont &font, Tint tint, QWidget *parent)
    : QWidget(parent)
    , m_text(text)
    , m_tint(tint)
{
    setFont(font);
    setLayoutDirection(Qt::LeftToRight);
    setAttribute(Qt::WA_TranslucentBackground);
    // Focus by click or Tab is needed for the copy and select-all keys to reach keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::IBeamCursor);
    // Vertically, Minimum makes the height from sizeHint a floor, so a layout does not cut off
    // lines.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleDescription(text);
    // Colours are looked up at paint time, so a theme change needs a repaint but no new layout.
    connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
    relayout();
}

void LogicalTextView::relayout()
{
    LogicalText::layOut(m_layout, m_text, font(), width());
    update();
}

int LogicalTextView::heightForWidth(int width) const
{
    return qCeil(LogicalText::height(m_text, font(), width));
}

QSize LogicalTextView::sizeHint() const
{
    // Prefers the current width but at least 40 average characters: at 8 pixels each, a view 200
    // wide asks for 320, and the height is worked out for that same width.
    const int width = std::max(this->width(), fontMetrics().averageCharWidth() * 40);
    return {width, heightForWidth(width)};
}

QSize LogicalTextView::minimumSizeHint() const
{
    return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()};
}

void LogicalTextView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void LogicalTextView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        relayout();
}

void LogicalTextView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(m_tint.color());
    QList<QTextLayout::FormatRange> selections;
    if (m_anchor != m_cursor) {
        QTextLayout::FormatRange range;
        // Skips the opening mark. The selection may run backwards: anchor 5 and cursor 2 give
        // start 3 and length 3.
        range.start = int(std::min(m_anchor, m_cursor)) + 1;
        range.length = int(std::abs(m_cursor - m_anchor));
        range.format.setBackground(Tint(NimbrelTheme::indigo()).color(logicalTextStyle.selectionFill));
        range.format.setForeground(m_tint.color());
        selections << range;
    }
    m_layout.draw(&painter, QPointF(0, 0), selections);
}

qsizetype LogicalTextView::positionAt(const QPointF &point) const
{
    for (int i = 0; i < m_layout.lineCount(); ++i) {
        const QTextLine line = m_layout.lineAt(i);
        // Picks the first line whose bottom is below the point; a point above the text falls on
        // the first line, one below it on the last.
        if (point.y() < line.y() + line.height() || i == m_layout.lineCount() - 1)
            return std::clamp<qsizetype>(line.xToCursor(point.x()) - 1, 0, m_text.size());
    }
    return 0;
}

QPointF LogicalTextView::characterPosition(qsizetype position) const
{
    const int at = int(position) + 1;
    const QTextLine line = m_layout.lineForTextPosition(at);
    // A position that lies on no line gives (0, 0).
    if (!line.isValid())
        return {};
    return {line.cursorToX(at), line.y()};
}

QString LogicalTextView::selectedText() const
{
    // Cut from the stored text, not the laid-out one, so the marks and replacement characters
    // never reach the clipboard.
    return m_text.mid(std::min(m_anchor, m_cursor), std::abs(m_cursor - m_anchor));
}

void LogicalTextView::selectAll()
{
    m_anchor = 0;
    m_cursor = m_text.size();
    update();
}

void LogicalTextView::copy() const
{
    const QString selected = selectedText();
    QGuiApplication::clipboard()->setText(selected.isEmpty() ? m_text : selected);
}

void LogicalTextView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_cursor = positionAt(event->position());
    // Shift keeps the anchor and so extends the selection: anchor 2 and a Shift-click at 9 select
    // 2 to 9. A plain click makes both equal, which clears it.
    if (!(event->modifiers() & Qt::ShiftModifier))
        m_anchor = m_cursor;
    update();
}

void LogicalTextView::mouseMoveEvent(QMouseEvent *event)
{
    // A move event names no single button, so the held ones are tested instead.
    if (!(event->buttons() & Qt::LeftButton))
        return;
    m_cursor = positionAt(event->position());
    update();
}

void LogicalTextView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        selectAll();
}

void LogicalTextView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    // Other keys go to the base class, which ignores them so that a parent can handle them.
    QWidget::keyPressEvent(event);
}

void LogicalTextView::contextMenuEvent(QContextMenuEvent *event)
{
    // A right press does not move the cursor, so the copy entry acts on the selection as it was
    // before the menu opened.
    QMenu menu(this);
    menu.addAction(QStringLiteral("Copier"), this, &LogicalTextView::copy);
    menu.addAction(QStringLiteral("Tout sélectionner"), this, &LogicalTextView::selectAll);
    menu.exec(event->globalPos());
}
