/*
 * Lays out a symbol and a wrapping label in a row and paints a rounded, bordered background behind
 * them. The kind, error or information, is fixed at construction and decides symbol, base colour
 * and opacities; setText() changes the words alone.
 */
#include "ui/store/MessageBar.h"

#include <QHBoxLayout>
#include <QPainter>

MessageBar::MessageBar(const QString &text, bool isError, QWidget *parent, const MessageBarStyle &style)
    : QWidget(parent)
    , m_isError(isError)
    , m_style(style)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(style.padding);
    row->setSpacing(style.spacing);
    row->addWidget(isError ? new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), style.symbolSize, NimbrelTheme::amber())
                           : new SymbolView(QStringLiteral("info.circle"), style.symbolSize, Tint::secondary()),
                   0, Qt::AlignTop);
    m_label = new TextLabel(text, style.text);
    m_label->setWrapping();
    // Lets the user select the message with the mouse and copy it.
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(m_label, 1);
    // Maximum keeps the banner from growing taller than its content when the layout has height to
    // spare.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
}

void MessageBar::setText(const QString &text)
{
    m_label->setText(text);
}

QString MessageBar::text() const
{
    return m_label->text();
}

void MessageBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const Palette &colours = Theme::palette();
    const QColor base = m_isError ? NimbrelTheme::amber() : colours.primary;
    const Shapes::Shape shape = Shapes::Shape::rounded(m_style.radius);
    // Both kinds share this path: one base colour, made faint for the fill and stronger for the
    // border.
    Shapes::fill(painter, rect(), shape, withAlpha(base, m_isError ? m_style.errorFill : m_style.infoFill));
    Shapes::strokeInside(painter, rect(), shape, m_style.borderWidth,
                         withAlpha(base, m_isError ? m_style.errorBorder : m_style.infoBorder));
}
