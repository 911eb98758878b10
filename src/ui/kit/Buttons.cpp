/*
 * Draws the application's buttons entirely from a ButtonStyle, with no native look. Mouse,
 * keyboard and enter or leave events end in onStateChanged(), which sets the targets of two
 * animations, m_press and m_hover; each frame asks for a repaint, and paintEvent() blends the
 * style's rest, hover and pressed values from their current positions. sizeHint() and paintEvent()
 * measure the label in the same way and have to change together. The shadow is drawn by a separate
 * ShadowCaster that reads the same press animation.
 */
#include "ui/kit/Buttons.h"

#include "ui/kit/KeyboardActivation.h"

#include "ui/kit/Elements.h"
#include "ui/kit/Symbols.h"

#include <QEnterEvent>
#include <QFontMetricsF>

#include <cmath>

// With brandFill set, paintEvent() ignores the fillRest, fillHover and fillPressed values, and the
// valid border colour takes the place of borderOpacity.
ButtonStyle ButtonStyle::primary()
{
    ButtonStyle style;
    style.kind = Kind::Primary;
    style.tint = Tint(Qt::white);
    style.brandFill = true;
    style.borderColour = withAlpha(Qt::white, 0.18);
    style.shadow = true;
    return style;
}

// The tint colours only the symbol and text: paintEvent() takes the fill from Tint::primary(), and
// the border too, as borderColour stays invalid.
ButtonStyle ButtonStyle::secondary(Tint tint)
{
    ButtonStyle style;
    style.kind = Kind::Secondary;
    style.tint = tint;
    style.paddingH = Space::lx;
    return style;
}

ButtonStyle ButtonStyle::icon(qreal size, Tint tint)
{
    ButtonStyle style;
    style.kind = Kind::Icon;
    style.label = {Type::control, Type::semibold};
    style.symbolSize = Type::control;
    style.size = size;
    style.shape = Shapes::Shape::circleShape();
    style.tint = tint;
    style.disabledOpacity = 0.4;
    style.pressedScale = 0.95;
    return style;
}

NimbrelButton::NimbrelButton(const QString &text, const QString &symbol, const ButtonStyle &style, QWidget *parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_style(style)
{
    KeyboardActivation::ensureInstalled();
    setText(text);
    setCursor(Qt::PointingHandCursor);
    // Reached with Tab but not by clicking, so a click leaves the focus in the field being edited.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    if (style.kind == ButtonStyle::Kind::Icon) {
        // Rounded up so that a fractional diameter is not cut: 25.5 gives a side of 26. sizeHint()
        // rounds the same way.
        const int side = int(std::ceil(style.size));
        setFixedSize(side, side);
    }
    connect(this, &QAbstractButton::pressed, this, &NimbrelButton::onStateChanged);
    connect(this, &QAbstractButton::released, this, &NimbrelButton::onStateChanged);
    // Created here or not at all, from the first style. The lambda reads m_press at each call, so
    // the shadow fades with the press: by default opacity 0.30 at rest, 0.20 halfway and 0.10
    // fully down.
    if (style.shadow) {
        m_shadow = new ShadowCaster(this, style.shape, [this] {
            const qreal pressed = m_press.value();
            const qreal opacity = m_style.shadowRest + (m_style.shadowPressed - m_style.shadowRest) * pressed;
            return Shadows::Params{withAlpha(NimbrelTheme::indigo(), opacity), m_style.shadowRadius, m_style.shadowOffset};
        });
    }
}

// Only repaints: the fixed size of an icon button and the presence of a shadow were settled in the
// constructor, and no new layout is requested. Hence a new style must keep the kind and the
// measurements.
void NimbrelButton::setButtonStyle(const ButtonStyle &style)
{
    m_style = style;
    update();
}

NimbrelButton *NimbrelButton::iconButton(const QString &symbol, qreal size, const QString &toolTip, QWidget *parent)
{
    auto *button = new NimbrelButton(QString(), symbol, ButtonStyle::icon(size), parent);
    button->setToolTip(toolTip);
    // The button has no text, so the tooltip is also what a screen reader announces.
    button->setAccessibleName(toolTip);
    return button;
}

void NimbrelButton::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    update();
}

QSize NimbrelButton::sizeHint() const
{
    if (m_style.kind == ButtonStyle::Kind::Icon)
        return QSize(int(std::ceil(m_style.size)), int(std::ceil(m_style.size)));
    // Rounding up happens once, after the padding is added: a text 60.2 wide with a padding of 15
    // gives 90.2, so 91. The gap counts only when symbol and text are both there.
    const QFontMetricsF metrics(m_style.label.font());
    qreal width = metrics.horizontalAdvance(text());
    qreal height = metrics.height();
    if (!m_symbol.isEmpty()) {
        width += Symbols::extent(m_style.symbolSize) + (text().isEmpty() ? 0 : m_style.symbolSpacing);
        height = std::max(height, Symbols::extent(m_style.symbolSize));
    }
    return QSize(int(std::ceil(width + 2 * m_style.paddingH)), int(std::ceil(height + 2 * m_style.paddingV)));
}

void NimbrelButton::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    m_hovered = true;
    onStateChanged();
}

void NimbrelButton::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    m_hovered = false;
    onStateChanged();
}

void NimbrelButton::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        // The shadow lies outside this widget's painter, so the opacity set in paintEvent() does
        // not reach it and has to be matched here.
        if (m_shadow)
            m_shadow->setStrength(isEnabled() ? 1.0 : m_style.disabledOpacity);
        update();
    }
}

void NimbrelButton::onStateChanged()
{
    const auto repaint = [this] {
        update();
        if (m_shadow)
            m_shadow->update();
    };
    // Comparing with the target, not the current value, keeps an unrelated event from restarting a
    // run under way: entering the button does not prolong a press animation. A release midway
    // turns back from the value reached.
    const qreal pressed = isDown() ? 1.0 : 0.0;
    if (m_press.target() != pressed)
        m_press.animateTo(pressed, m_style.duration, QEasingCurve::OutCubic, repaint);
    const qreal hovered = m_hovered && isEnabled() ? 1.0 : 0.0;
    if (m_hover.target() != hovered)
        m_hover.animateTo(hovered, m_style.duration, QEasingCurve::OutCubic, repaint);
}

// Composition, outermost last: label, padding or frame, fill, border, shadow (a sibling),
// opacity, scale.
void NimbrelButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    ScopedPainterOpacity opacity(painter, isEnabled() ? 1.0 : m_style.disabledOpacity);

    const qreal pressed = m_press.value();
    const qreal hovered = m_hover.value();
    const QRectF box(rect());
    const qreal scale = 1.0 + (m_style.pressedScale - 1.0) * pressed;
    // Moving the origin to the centre and back makes the button shrink around its middle instead
    // of towards the top left corner. At half press, a pressedScale of 0.98 gives 0.99.
    painter.translate(box.center());
    painter.scale(scale, scale);
    painter.translate(-box.center());

    if (m_style.brandFill) {
        Shapes::fill(painter, box, m_style.shape, NimbrelTheme::brand(box));
        if (hovered > 0.0)
            Shapes::fill(painter, box, m_style.shape, withAlpha(Qt::white, m_style.hoverLift * hovered * (1.0 - pressed)));
    } else {
        // Hover is blended first, then the press from there, so a full press gives fillPressed
        // whether hovered or not. With the defaults, hovered and half pressed: 0.08 + (0.11 −
        // 0.08) × 0.5 = 0.095.
        qreal fill = m_style.fillRest + (m_style.fillHover - m_style.fillRest) * hovered;
        fill += (m_style.fillPressed - fill) * pressed;
        Shapes::fill(painter, box, m_style.shape, Tint::primary().color(fill));
    }
    const QColor border = m_style.borderColour.isValid() ? m_style.borderColour
                                                          : Tint::primary().color(m_style.borderOpacity);
    Shapes::strokeInside(painter, box, m_style.shape, m_style.borderWidth, border);

    if (FocusRing::visible(this))
        FocusRing::paint(painter, box, m_style.shape);

    // Label: symbol then text, centred as one row.
    const QColor colour = m_style.tint.color();
    const QFont font = m_style.label.font();
    const QFontMetricsF metrics(font);
    const qreal textWidth = text().isEmpty() ? 0.0 : metrics.horizontalAdvance(text());
    const qreal symbolWidth = m_symbol.isEmpty() ? 0.0 : Symbols::extent(m_style.symbolSize);
    const qreal gap = (textWidth > 0 && symbolWidth > 0) ? m_style.symbolSpacing : 0.0;
    // For a symbol of 16, a gap of 6 and a text of 60, the row is 82 wide; in a box of 112 it
    // starts at 15 and the text at 37.
    qreal x = box.center().x() - (symbolWidth + gap + textWidth) / 2.0;
    if (symbolWidth > 0) {
        Symbols::draw(painter, QRectF(x, box.center().y() - symbolWidth / 2.0, symbolWidth, symbolWidth), m_symbol,
                      colour, m_style.symbolSize);
        x += symbolWidth + gap;
    }
    if (textWidth > 0) {
        painter.setFont(font);
        painter.setPen(colour);
        // The extra unit of width is slack against clipping the last glyph; with left alignment it
        // does not shift the text.
        painter.drawText(QRectF(x, box.top(), textWidth + 1, box.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
}
