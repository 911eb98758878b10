#pragma once

#include <QBrush>
#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointF>
#include <QRectF>

class QWidget;

// Turns on antialiasing for shapes, text and scaled pixmaps; restores the previous hints.
class PainterHighQualityEnabler
{
public:
    explicit PainterHighQualityEnabler(QPainter &painter);
    ~PainterHighQualityEnabler();
    Q_DISABLE_COPY_MOVE(PainterHighQualityEnabler)

private:
    QPainter &m_painter;
    QPainter::RenderHints m_hints;
};

// Multiplies the painter's opacity for the scope.
class ScopedPainterOpacity
{
public:
    ScopedPainterOpacity(QPainter &painter, qreal opacity);
    ~ScopedPainterOpacity();
    Q_DISABLE_COPY_MOVE(ScopedPainterOpacity)

private:
    QPainter &m_painter;
    qreal m_opacity;
};

// The shapes every element is made of.
namespace Shapes {

// A rounded rectangle with continuous (smooth) corner curvature, as the eye expects from a
// native control; it falls back to circular corners when the rectangle is too small.
QPainterPath roundedRect(const QRectF &rect, qreal radius);
// Fully round ends.
QPainterPath capsule(const QRectF &rect);
// Inscribed in `rect`, centred.
QPainterPath circle(const QRectF &rect);

// Which shape a surface has, so that fills, borders and shadows share one description.
struct Shape
{
    enum class Kind { RoundedRect, Capsule, Circle };
    Kind kind = Kind::RoundedRect;
    qreal radius = 0.0;

    static Shape rounded(qreal radius) { return {Kind::RoundedRect, radius}; }
    static Shape capsuleShape() { return {Kind::Capsule, 0.0}; }
    static Shape circleShape() { return {Kind::Circle, 0.0}; }
    QPainterPath path(const QRectF &rect) const;
    friend bool operator==(const Shape &, const Shape &) = default;
};

void fill(QPainter &painter, const QRectF &rect, const Shape &shape, const QBrush &brush);
// A stroke of `width` drawn inside the shape's edge: it never enlarges the shape.
void strokeInside(QPainter &painter, const QRectF &rect, const Shape &shape, qreal width, const QBrush &brush);

} // namespace Shapes

// Soft drop shadows drawn from cached blurred pixmaps, one per shape, size and colour.
namespace Shadows {

struct Params
{
    QColor color;
    qreal radius = 0.0; // blur radius in logical pixels
    QPointF offset;
    friend bool operator==(const Params &, const Params &) = default;
};

// How far a shadow of blur `radius` reaches beyond its shape.
qreal reach(qreal radius);
// Paints the shadow of `shape` at `rect` (offset applied here).
void paint(QPainter &painter, const QRectF &rect, const Shapes::Shape &shape, const Params &params);

// Gaussian-like blur of an alpha mask (three box passes), in place.
void blurAlpha(QImage &mask, qreal sigma);

} // namespace Shadows

// Clips the painter to the rounded outline of the sheet card that holds `widget`, if any,
// so that surfaces touching the card's edge keep its corners.
void clipToSheet(QPainter &painter, const QWidget *widget);

// The ring around a control that has the keyboard focus. It shows only when the focus came
// from the keyboard (Tab), not from a click or the window opening. Two rings: the outer one in
// a colour that stands out from the window (at least 3:1 in either appearance), the inner one
// white, which stands out from any filled control (the brand gradient, a selected tab), so the
// focus is seen at a glance whatever is under it.
namespace FocusRing {

inline constexpr qreal width = 2.0;      // the outer ring
inline constexpr qreal innerWidth = 1.5; // the white one just inside it

// The outer ring's colour for the current appearance.
QColor colour();
bool visible(const QWidget *widget);
void paint(QPainter &painter, const QRectF &rect, const Shapes::Shape &shape);

} // namespace FocusRing
