/*
 * Draws and assembles the small parts of a list sidebar. The elided label paints its own text and
 * reports sizes that let a layout squeeze it, cutting the text only at paint time. The empty block
 * and the footer paint nothing themselves: their constructors stack ready-made child widgets in
 * layouts, and the block also wires its button to the caller's action.
 */
#include "ui/kit/ListElements.h"

#include "ui/kit/Buttons.h"

#include <QPainter>

#include <cmath>

// ---------------------------------------------------------------------------------------
// ElidedLabel

ElidedLabel::ElidedLabel(const QString &text, const TextStyle &style, Tint tint, QWidget *parent)
    : QWidget(parent)
    , m_text(text)
    , m_style(style)
    , m_tint(tint)
{
    // The size hints and the painter both read the widget's font, so setting it here keeps
    // measuring and drawing in step.
    setFont(style.font());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString &text)
{
    m_text = text;
    updateGeometry();
    update();
}

QSize ElidedLabel::sizeHint() const
{
    // Rounded up: elision compares the exact width.
    const QFontMetricsF metrics(font());
    // A text 57.3 wide asks for 58 + 1 = 59, so at its preferred width it is not cut by a rounding
    // difference.
    return {int(std::ceil(metrics.horizontalAdvance(m_text))) + 1, int(std::ceil(metrics.height()))};
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Zero width lets a layout shrink the label below its text, which is what brings the ellipsis
    // into play; the height stays one full line.
    return {0, QFontMetrics(font()).height()};
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(m_tint.color());
    // Line breaks would be drawn as nothing: the line shows them as spaces.
    QString line = m_text;
    // Works on a copy, so text() still returns the line breaks.
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(line, Qt::ElideRight, width()));
}

// ---------------------------------------------------------------------------------------
// ListEmptyBlock
//
//        [tile]
//    spacing
//        title
//    spacing
//    message (≤ messageWidth)
//    spacing
//      [button]

ListEmptyBlock::ListEmptyBlock(const QString &icon, const QString &title, const QString &message,
                               const QString &actionTitle, std::function<void()> action, QWidget *parent,
                               const ListEmptyStyle &style)
    : QWidget(parent)
    , m_button(new NimbrelButton(actionTitle, QString(), ButtonStyle::primary()))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(style.padding);
    column->setSpacing(style.spacing);
    column->addWidget(new IconTile(icon, Tint::secondary(), style.tileSize), 0, Qt::AlignHCenter);
    auto *heading = new TextLabel(title, style.title);
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading, 0, Qt::AlignHCenter);
    auto *line = new TextLabel(message, style.message, Tint::secondary());
    line->setAlignment(Qt::AlignHCenter);
    line->setWrapping(style.messageWidth);
    column->addLayout(centredRow(line));
    column->addWidget(m_button, 0, Qt::AlignHCenter);
    // An empty function is not connected, since calling one throws; the button is shown all the
    // same and can be connected through actionButton().
    if (action)
        connect(m_button, &QAbstractButton::clicked, this, std::move(action));
}

// ---------------------------------------------------------------------------------------
// ListFooter

ListFooter::ListFooter(const QString &symbol, const QString &text, QWidget *parent, const ListFooterStyle &style)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new Hairline(Qt::Horizontal));
    // The row is nested so that its padding insets the symbol and text while the hairline above
    // runs the full width.
    auto *row = new QHBoxLayout;
    row->setContentsMargins(style.padding);
    row->setSpacing(style.spacing);
    row->addWidget(new SymbolView(symbol, style.symbolSize, Tint::secondary()), 0, Qt::AlignVCenter);
    auto *label = new TextLabel(text, style.text, Tint::secondary());
    label->setWrapping();
    row->addWidget(label, 1);
    column->addLayout(row);
}
