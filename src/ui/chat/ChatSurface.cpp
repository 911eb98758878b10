/*
 * Paints a rounded surface from a look whose colours are functions called at each paint, so a
 * colour may differ from one paint to the next, and draws a symbol into an icon.
 */
#include "ui/chat/ChatSurface.h"

#include "ui/kit/Painting.h"
#include "ui/kit/Symbols.h"
#include "ui/kit/Theme.h"

#include <QPainter>
#include <QPixmap>

ChatSurface::ChatSurface(Look look, QWidget *parent)
    : QWidget(parent)
    , m_look(std::move(look))
{
}

ChatSurface *ChatSurface::tinted(const QColor &tint, qreal fill, qreal border, qreal radius)
{
    return new ChatSurface({radius, [tint, fill] { return withAlpha(tint, fill); },
                            [tint, border] { return withAlpha(tint, border); }});
}

void ChatSurface::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const auto shape = Shapes::Shape::rounded(m_look.radius);
    // An empty function skips its part: a look without a border still gets its fill.
    if (m_look.fill)
        Shapes::fill(painter, rect(), shape, m_look.fill());
    if (m_look.border)
        Shapes::strokeInside(painter, rect(), shape, m_look.borderWidth, m_look.border());
}

QIcon chatMenuIcon(const QString &symbol, const QColor &color)
{
    QPixmap pixmap(32, 32);
    // A new pixmap's contents are undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    Symbols::draw(painter, QRectF(0, 0, 32, 32), symbol, color, 22);
    return QIcon(pixmap);
}
