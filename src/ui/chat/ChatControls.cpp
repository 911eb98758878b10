/*
 * Draws and drives the small controls of the chat screen: two tinted capsules, a round send/stop
 * button and a text field that grows with its content. The controls keep no link to the chat
 * itself: callers push state in through set, setContent and setState, and the controls answer with
 * Qt signals. Each setter stores the values and asks for a repaint, and the paint handlers read
 * those stored values back. Sizes are computed from the style structs and font metrics, so a
 * change to a painted layout must be matched in the corresponding sizeHint.
 */
#include "ui/chat/ChatControls.h"

#include "ui/kit/Elements.h"
#include "ui/kit/Symbols.h"

#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include <cmath>

namespace {

// Shared by the pill and the menu button. The tint is used twice at different opacities, so one
// colour gives both the faint fill and the stronger border drawn over it.
void paintCapsule(QPainter &painter, const QRectF &rect, const QColor &tint, const CapsuleStyle &style)
{
    PainterHighQualityEnabler hq(painter);
    const auto capsule = Shapes::Shape::capsuleShape();
    Shapes::fill(painter, rect, capsule, withAlpha(tint, style.fillOpacity));
    Shapes::strokeInside(painter, rect, capsule, style.borderWidth, withAlpha(tint, style.borderOpacity));
}

} // namespace

StatusPill::StatusPill(QWidget *parent, const CapsuleStyle &style)
    : QWidget(parent)
    , m_style(style)
    , m_tint(NimbrelTheme::blue())
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(style.padding);
    row->setSpacing(style.spacing);
    // These children are created without a parent. The row layout already belongs to the pill, so
    // addWidget makes the pill their parent and owner.
    m_symbol = new SymbolView({}, style.symbolSize, m_tint);
    m_spinner = new ProgressSpinner(m_tint, nullptr, SpinnerStyle{.size = 9});
    m_dot = new StatusDot(m_tint, true);
    m_text = new TextLabel({}, style.text, m_tint);
    row->addWidget(m_symbol, 0, Qt::AlignVCenter);
    row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    row->addWidget(m_dot, 0, Qt::AlignVCenter);
    row->addWidget(m_text, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Switches between indicators by visibility: the three widgets stay in the row and exactly one is
// shown. All of them take the new tint, hidden or not, so none carries an old colour. The final
// update() is needed because the capsule behind them is painted by the pill itself from m_tint.
void StatusPill::set(const QColor &tint, Indicator indicator, const QString &text, const QString &symbol)
{
    m_tint = tint;
    m_symbol->setVisible(indicator == Indicator::Symbol);
    m_symbol->setSymbol(symbol);
    m_symbol->setTint(tint);
    m_spinner->setVisible(indicator == Indicator::Spinner);
    m_spinner->setTint(tint);
    m_dot->setVisible(indicator == Indicator::Dot);
    m_dot->setColor(tint);
    m_text->setText(text);
    m_text->setTint(tint);
    update();
}

QString StatusPill::text() const
{
    return m_text->text();
}

void StatusPill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintCapsule(painter, rect(), m_tint, m_style);
}

CapsuleMenuButton::CapsuleMenuButton(const QColor &tint, QWidget *parent, const CapsuleStyle &style)
    : QAbstractButton(parent)
    , m_tint(tint)
    , m_style(style)
{
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void CapsuleMenuButton::setContent(const QString &symbol, const QString &title)
{
    m_symbol = symbol;
    setText(title);
    // The width follows the title and the size policy is fixed, so the layout has to ask for
    // sizeHint again or a longer title would not fit.
    updateGeometry();
    update();
}

// Adds up the same sequence that paintEvent walks from left to right: padding, symbol, gap, title,
// gap, chevron, padding. With the default style the fixed parts take 9 + 5 + 5 + 9 = 28 pixels,
// plus the two symbols and the title. Rounding up keeps fractional text widths from being cut.
QSize CapsuleMenuButton::sizeHint() const
{
    const QFontMetricsF metrics(m_style.text.font());
    const qreal width = m_style.padding.left() + Symbols::extent(m_style.text.size) + m_style.spacing
                        + metrics.horizontalAdvance(text()) + m_style.spacing + Symbols::extent(m_style.chevronSize)
                        + m_style.padding.right();
    const qreal height = m_style.padding.top() + std::max(metrics.height(), Symbols::extent(m_style.text.size))
                         + m_style.padding.bottom();
    return {int(std::ceil(width)), int(std::ceil(height))};
}

void CapsuleMenuButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const qreal hover = underMouse() ? 1.4 : 1.0;
    // Hover works on a copy, so the stronger fill does not build up over repaints: 0.09 becomes
    // 0.126 each time.
    CapsuleStyle style = m_style;
    style.fillOpacity *= hover;
    paintCapsule(painter, rect(), m_tint, style);
    PainterHighQualityEnabler hq(painter);
    qreal x = m_style.padding.left();
    const qreal symbol = Symbols::extent(m_style.text.size);
    Symbols::draw(painter, QRectF(x, (height() - symbol) / 2, symbol, symbol), m_symbol, m_tint, m_style.text.size);
    x += symbol + m_style.spacing;
    painter.setFont(m_style.text.font());
    painter.setPen(m_tint);
    const qreal textWidth = QFontMetricsF(painter.font()).horizontalAdvance(text());
    // The text box is one pixel wider than the measured text as slack for rounding; x then
    // advances by the measured width alone, which keeps the chevron where sizeHint counted it.
    painter.drawText(QRectF(x, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    x += textWidth + m_style.spacing;
    const qreal chevron = Symbols::extent(m_style.chevronSize);
    Symbols::draw(painter, QRectF(x, (height() - chevron) / 2, chevron, chevron), u"chevron.down",
                  Tint::secondary().color(m_style.chevronOpacity), m_style.chevronSize);
}

SendButton::SendButton(QWidget *parent, const SendButtonStyle &style)
    : QAbstractButton(parent)
    , m_style(style)
{
    setCursor(Qt::PointingHandCursor);
    // Clicking it leaves the focus in the message field.
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(sizeHint());
    setState(false, false);
}

// The button stays enabled while generating even if nothing can be sent, since the same click then
// means stop. stateChanged is emitted on every call, including when both flags are unchanged;
// shadow() depends on these flags, so its result may differ afterwards.
void SendButton::setState(bool canSend, bool generating)
{
    m_canSend = canSend;
    m_generating = generating;
    setEnabled(canSend || generating);
    setToolTip(generating ? QStringLiteral("Arrêter la génération (Échap)")
                          : QStringLiteral("Envoyer (Entrée) · Nouvelle ligne (Maj+Entrée)"));
    setAccessibleName(generating ? QStringLiteral("Arrêter la génération") : QStringLiteral("Envoyer le message"));
    update();
    Q_EMIT stateChanged();
}

QSize SendButton::sizeHint() const
{
    const int side = int(std::ceil(m_style.size));
    return {side, side};
}

Shadows::Params SendButton::shadow() const
{
    QColor colour = Qt::transparent;
    if (m_generating)
        colour = withAlpha(NimbrelTheme::coral(), m_style.generatingShadow);
    else if (m_canSend)
        colour = withAlpha(NimbrelTheme::indigo(), m_style.readyShadow);
    return {colour, m_style.shadowRadius, m_style.shadowOffset};
}

void SendButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const QRectF circle(rect());
    const auto shape = Shapes::Shape::circleShape();
    if (m_canSend)
        Shapes::fill(painter, circle, shape, NimbrelTheme::brand(circle));
    else if (m_generating)
        Shapes::fill(painter, circle, shape, NimbrelTheme::coral());
    else
        Shapes::fill(painter, circle, shape, Tint::secondary().color(m_style.idleOpacity));
    Symbols::draw(painter, circle, m_generating ? u"stop.fill" : u"arrow.up", Qt::white, m_style.symbolSize);
}

ComposerField::ComposerField(QWidget *parent, const ComposerFieldStyle &style)
    : QPlainTextEdit(parent)
    , m_style(style)
{
    setFont(style.text.font());
    setFrameShape(QFrame::NoFrame);
    setPlaceholderText(QStringLiteral("Écrivez votre message…"));
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setViewportMargins(style.padding);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    // Qt's default document margin would add height that sizeHint does not count; the viewport
    // margins provide the padding instead.
    document()->setDocumentMargin(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(document(), &QTextDocument::contentsChanged, this, &ComposerField::fit);
    fit();
}

void ComposerField::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!enter) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // Control is tested before Shift, so Ctrl+Shift+Return also submits. No Return or Enter press
    // reaches the base class.
    if (modifiers & Qt::ControlModifier)
        Q_EMIT submitRequested();
    else if (modifiers & Qt::ShiftModifier)
        insertPlainText(QStringLiteral("\n")); // a paragraph break, never Qt's line separator
    else
        Q_EMIT sendRequested();
}

// Runs after each change of the document and once at construction. The height is set only when it
// differs, so typing within a line causes no new layout.
void ComposerField::fit()
{
    const QSize wanted = sizeHint();
    if (wanted.height() != height()) {
        setFixedHeight(wanted.height());
        updateGeometry();
    }
}

QSize ComposerField::sizeHint() const
{
    // Visual lines, wrapped ones included, up to the limit.
    int lines = 0;
    // Each block counts for at least one line, even before it has been laid out. The loop stops at
    // the limit, so a long pasted text is not walked to its end.
    for (QTextBlock block = document()->begin(); block.isValid() && lines < m_style.maxLines; block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    // The last block counted can overshoot: 6 lines followed by a block of 5 gives 11, brought
    // back to 8. With a line spacing of 20 and the default padding, the height is then 8 * 20 + 8
    // + 8 + 2 = 178.
    lines = std::clamp(lines, 1, m_style.maxLines);
    const int height = lines * fontMetrics().lineSpacing() + m_style.padding.top() + m_style.padding.bottom() + 2;
    return {200, height};
}

void ComposerField::focusInEvent(QFocusEvent *event)
{
    QPlainTextEdit::focusInEvent(event);
    // The field has no frame and a transparent background, so the parent is repainted when focus
    // changes. A parent must exist by the time the field can take focus.
    parentWidget()->update();
}

void ComposerField::focusOutEvent(QFocusEvent *event)
{
    QPlainTextEdit::focusOutEvent(event);
    parentWidget()->update();
}
