/*
 * Builds the outlines that surfaces are made of and paints with them: fills, borders, blurred
 * shadows, sheet clipping and the focus ring. A Shape is turned into a path by Shape::path, and
 * fills, inner strokes, shadows and focus rings go through it, so they agree on the same edge. A
 * shadow is filled into an off-screen image, reduced to its alpha, blurred by box passes,
 * recoloured and kept in a cache for the next paint. Two scope guards change the painter's hints
 * and opacity and put them back when they are destroyed, so the painter must outlive them.
 */
#include "ui/kit/Painting.h"

#include "ui/kit/Theme.h"

#include <QApplication>
#include <QCache>
#include <QFocusEvent>
#include <QImage>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

PainterHighQualityEnabler::PainterHighQualityEnabler(QPainter &painter)
    : m_painter(painter)
    , m_hints(painter.renderHints())
{
    // This call only adds hints. The member initialisers have already saved the earlier set, so
    // the destructor knows which of the three were on.
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
}

PainterHighQualityEnabler::~PainterHighQualityEnabler()
{
    // Adding the saved hints back would not switch off the ones added here, so the three are
    // cleared first and the saved set is then turned on again.
    m_painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing,
                             false);
    m_painter.setRenderHints(m_hints, true);
}

ScopedPainterOpacity::ScopedPainterOpacity(QPainter &painter, qreal opacity)
    : m_painter(painter)
    , m_opacity(painter.opacity())
{
    // Multiplying by the current opacity lets scopes nest: 0.5 inside 0.5 draws at 0.25.
    painter.setOpacity(m_opacity * opacity);
}

ScopedPainterOpacity::~ScopedPainterOpacity()
{
    m_painter.setOpacity(m_opacity);
}

namespace Shapes {

// Gives an empty path for an empty rectangle and a plain rectangle for a zero or negative radius.
// Otherwise the shorter side decides the corner: radius 10 needs about 15.3 on either side of an
// edge's middle, so a 100x40 rectangle (half 20) gets smooth corners and a 100x30 one (half 15)
// gets circular ones.
QPainterPath roundedRect(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    if (rect.isEmpty())
        return path;
    radius = std::max(0.0, radius);
    const qreal half = std::min(rect.width(), rect.height()) / 2.0;
    // A continuous corner starts about 1.53 radii before the corner; where that does not
    // fit, circular corners are drawn instead.
    constexpr qreal start = 1.52866483;
    if (radius <= 0.0) {
        path.addRect(rect);
        return path;
    }
    if (radius * start > half) {
        // Capping at half the shorter side keeps opposite corners from overlapping: radius 30 in a
        // height of 40 becomes 20.
        const qreal r = std::min(radius, half);
        path.addRoundedRect(rect, r, r);
        return path;
    }
    const qreal x = rect.left();
    const qreal y = rect.top();
    const qreal w = rect.width();
    const qreal h = rect.height();
    const qreal r = radius;
    const auto p = [&](qreal px, qreal py) { return QPointF(x + px, y + py); };

    // The outline runs clockwise from the top edge, with three curves per corner. The four corners
    // use the same coefficients mirrored, so a change to one must be made in all of them to keep
    // the shape symmetrical.
    path.moveTo(p(start * r, 0));
    path.lineTo(p(w - start * r, 0));
    path.cubicTo(p(w - 1.08849323 * r, 0), p(w - 0.86840689 * r, 0), p(w - 0.63149399 * r, 0.07491100 * r));
    path.cubicTo(p(w - 0.37282392 * r, 0.16905899 * r), p(w - 0.16905899 * r, 0.37282392 * r),
                 p(w - 0.07491100 * r, 0.63149399 * r));
    path.cubicTo(p(w, 0.86840689 * r), p(w, 1.08849323 * r), p(w, start * r));
    path.lineTo(p(w, h - start * r));
    path.cubicTo(p(w, h - 1.08849323 * r), p(w, h - 0.86840689 * r), p(w - 0.07491100 * r, h - 0.63149399 * r));
    path.cubicTo(p(w - 0.16905899 * r, h - 0.37282392 * r), p(w - 0.37282392 * r, h - 0.16905899 * r),
                 p(w - 0.63149399 * r, h - 0.07491100 * r));
    path.cubicTo(p(w - 0.86840689 * r, h), p(w - 1.08849323 * r, h), p(w - start * r, h));
    path.lineTo(p(start * r, h));
    path.cubicTo(p(1.08849323 * r, h), p(0.86840689 * r, h), p(0.63149399 * r, h - 0.07491100 * r));
    path.cubicTo(p(0.37282392 * r, h - 0.16905899 * r), p(0.16905899 * r, h - 0.37282392 * r),
                 p(0.07491100 * r, h - 0.63149399 * r));
    path.cubicTo(p(0, h - 0.86840689 * r), p(0, h - 1.08849323 * r), p(0, h - start * r));
    path.lineTo(p(0, start * r));
    path.cubicTo(p(0, 1.08849323 * r), p(0, 0.86840689 * r), p(0.07491100 * r, 0.63149399 * r));
    path.cubicTo(p(0.16905899 * r, 0.37282392 * r), p(0.37282392 * r, 0.16905899 * r),
                 p(0.63149399 * r, 0.07491100 * r));
    path.cubicTo(p(0.86840689 * r, 0), p(1.08849323 * r, 0), p(start * r, 0));
    path.closeSubpath();
    return path;
}

QPainterPath capsule(const QRectF &rect)
{
    QPainterPath path;
    const qreal r = std::min(rect.width(), rect.height()) / 2.0;
    path.addRoundedRect(rect, r, r);
    return path;
}

QPainterPath circle(const QRectF &rect)
{
    QPainterPath path;
    const qreal d = std::min(rect.width(), rect.height());
    // The shorter side is the diameter: in a 40x20 rectangle the circle is 20 wide and runs from x
    // = 10 to x = 30.
    path.addEllipse(QRectF(rect.center().x() - d / 2.0, rect.center().y() - d / 2.0, d, d));
    return path;
}

// The radius counts only for RoundedRect; a capsule or circle takes its curvature from the
// rectangle.
QPainterPath Shape::path(const QRectF &rect) const
{
    switch (kind) {
    case Kind::Capsule:
        return capsule(rect);
    case Kind::Circle:
        return circle(rect);
    case Kind::RoundedRect:
        break;
    }
    return roundedRect(rect, radius);
}

void fill(QPainter &painter, const QRectF &rect, const Shape &shape, const QBrush &brush)
{
    painter.fillPath(shape.path(rect), brush);
}

void strokeInside(QPainter &painter, const QRectF &rect, const Shape &shape, qreal width, const QBrush &brush)
{
    // A pen is centred on its path, so the path moves in by half the width. With width 2 and
    // radius 10, the path lies 1 inside with radius 9, and the stroke covers exactly the outer 2
    // units of the shape.
    const qreal inset = width / 2.0;
    Shape inner = shape;
    inner.radius = std::max(0.0, shape.radius - inset);
    painter.save();
    QPen pen(brush, width);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(inner.path(rect.adjusted(inset, inset, -inset, -inset)));
    painter.restore();
}

} // namespace Shapes

namespace Shadows {

namespace {

// Box sizes whose three passes approximate a Gaussian of deviation `sigma`.
std::vector<int> boxSizes(qreal sigma)
{
    const int passes = 3;
    const qreal ideal = std::sqrt(12.0 * sigma * sigma / passes + 1.0);
    int lower = int(std::floor(ideal));
    // Sizes must be odd so that a box has a centre pixel and (size - 1) / 2 gives a whole radius
    // on both sides.
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const qreal mIdeal = (12.0 * sigma * sigma - passes * lower * lower - 4.0 * passes * lower - 3.0 * passes)
                         / (-4.0 * lower - 4.0);
    // The first m passes use the smaller box and the rest the larger, to come close to the wanted
    // variance. For sigma 4, ideal is about 8.06, lower is 7, upper is 9 and mIdeal is 1.5,
    // rounded to 2: the sizes are 7, 7, 9.
    const int m = int(std::round(mIdeal));
    std::vector<int> sizes;
    for (int i = 0; i < passes; ++i)
        sizes.push_back(std::max(1, i < m ? lower : upper));
    return sizes;
}

// One running-sum box pass over the alpha bytes along rows (stride 1) or columns.
void boxPass(uchar *data, int length, int count, qsizetype step, qsizetype lineStep, int radius,
             std::vector<uchar> &scratch)
{
    if (radius <= 0)
        return;
    // The line is copied first because results overwrite it in place while later sums still need
    // the original values.
    scratch.resize(size_t(length));
    const int window = 2 * radius + 1;
    for (int line = 0; line < count; ++line) {
        uchar *base = data + line * lineStep;
        for (int i = 0; i < length; ++i)
            scratch[size_t(i)] = base[i * step];
        int sum = 0;
        for (int i = -radius; i <= radius; ++i)
            sum += (i >= 0 && i < length) ? scratch[size_t(i)] : 0;
        for (int i = 0; i < length; ++i) {
            // The sum is at most 255 times the window, so the quotient fits a byte. The window
            // then slides by one pixel, which keeps the cost independent of the radius.
            base[i * step] = uchar(sum / window);
            const int out = i - radius;
            const int in = i + radius + 1;
            if (out >= 0)
                sum -= scratch[size_t(out)];
            if (in < length)
                sum += scratch[size_t(in)];
        }
    }
}

// Shadows are blurred at a reduced scale: a blurred image holds no fine detail, and the
// upscaled copy cannot be told from a full-size blur.
qreal workScale(qreal sigma)
{
    return sigma > 24.0 ? 0.25 : sigma > 8.0 ? 0.5 : 1.0;
}

} // namespace

qreal reach(qreal radius)
{
    // Blur radius r is drawn as a Gaussian of deviation r / 2, visible to about 3 deviations.
    return std::ceil(radius * 1.5) + 1.0;
}

void blurAlpha(QImage &mask, qreal sigma)
{
    if (sigma <= 0.0 || mask.isNull())
        return;
    if (mask.format() != QImage::Format_Alpha8)
        mask = mask.convertToFormat(QImage::Format_Alpha8);
    std::vector<uchar> scratch;
    for (int size : boxSizes(sigma)) {
        const int radius = (size - 1) / 2;
        // Rows first, then columns: the two calls swap the pixel step and the line step. The line
        // step is bytesPerLine, not the width, because image rows may be padded.
        boxPass(mask.bits(), mask.width(), mask.height(), 1, mask.bytesPerLine(), radius, scratch);
        boxPass(mask.bits(), mask.height(), mask.width(), mask.bytesPerLine(), 1, radius, scratch);
    }
}

void paint(QPainter &painter, const QRectF &rect, const Shapes::Shape &shape, const Params &params)
{
    if (params.color.alpha() == 0 || rect.isEmpty())
        return;
    const qreal sigma = params.radius / 2.0;
    const qreal margin = reach(params.radius);
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Device pixels count too: blur radius 20 gives sigma 10 and a work scale of 0.5, or 1.0 on a
    // screen of ratio 2.
    const qreal scale = workScale(sigma) * dpr;

    // Opaque colour in the cache, opacity applied when drawing: one pixmap serves every
    // opacity of the same shape.
    QColor opaque = params.color;
    const qreal alpha = opaque.alphaF();
    opaque.setAlphaF(1.0f);
    // The key holds what changes the pixels. The offset and the opacity are left out because they
    // are applied when drawing.
    const QString key = QStringLiteral("%1x%2|%3|%4|%5|%6|%7")
                            .arg(rect.width())
                            .arg(rect.height())
                            .arg(int(shape.kind))
                            .arg(shape.radius)
                            .arg(params.radius)
                            .arg(opaque.rgba())
                            .arg(scale);
    static QCache<QString, QPixmap> cache(64);
    QPixmap *pixmap = cache.object(key);
    if (!pixmap) {
        const QSizeF outer(rect.width() + 2 * margin, rect.height() + 2 * margin);
        QImage image(QSize(int(std::ceil(outer.width() * scale)), int(std::ceil(outer.height() * scale))),
                     QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            p.scale(scale, scale);
            // The shape sits `margin` inside the image so that the blur has room to spread; the
            // target rectangle below moves back by the same margin to line up again.
            Shapes::fill(p, QRectF(QPointF(margin, margin), rect.size()), shape, opaque);
        }
        QImage mask = image.convertToFormat(QImage::Format_Alpha8);
        // Sigma is scaled with the image, so the blur keeps its logical size at any work scale.
        blurAlpha(mask, sigma * scale);
        image.fill(opaque);
        image.setAlphaChannel(mask);
        pixmap = new QPixmap(QPixmap::fromImage(image));
        // The cache takes ownership of the pixmap and may delete it on a later insert, so the
        // pointer must not be kept beyond this call.
        cache.insert(key, pixmap);
    }
    PainterHighQualityEnabler hq(painter);
    ScopedPainterOpacity opacity(painter, alpha);
    const QRectF target(rect.topLeft() + params.offset - QPointF(margin, margin),
                        QSizeF(rect.width() + 2 * margin, rect.height() + 2 * margin));
    painter.drawPixmap(target, *pixmap, QRectF(pixmap->rect()));
}

} // namespace Shadows

// Walks up from `widget` itself to the nearest one carrying the radius property; with none, the
// clip is left alone. The painter must be in the coordinates of `widget`, and the clip stays set
// after the return.
void clipToSheet(QPainter &painter, const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        const QVariant radius = w->property("nimbrelSheetRadius");
        if (!radius.isValid())
            continue;
        const QPoint offset = widget->mapTo(w, QPoint(0, 0));
        const QPainterPath outline = Shapes::roundedRect(QRectF(w->rect()), radius.toReal());
        // The outline is in the card's coordinates, so it is shifted back: for a widget at (0, 40)
        // in the card it moves up by 40. Intersecting keeps a clip the caller has already set.
        painter.setClipPath(outline.translated(-offset), Qt::IntersectClip);
        return;
    }
}

namespace FocusRing {

namespace {

// Remembers on each widget whether its last focus came from the keyboard.
class FocusTracker : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::FocusIn) {
            const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
            watched->setProperty("nimbrelKeyboardFocus",
                                 reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason);
        }
        // False lets the event go on to the widget; the filter only takes note of it.
        return false;
    }
};

} // namespace

bool visible(const QWidget *widget)
{
    // The filter is installed once, on the first call, which needs the application object to
    // exist. A widget with no recorded focus reads as false.
    static FocusTracker *tracker = [] {
        auto *filter = new FocusTracker(qApp);
        qApp->installEventFilter(filter);
        return filter;
    }();
    Q_UNUSED(tracker);
    // The property stays on the widget after it loses focus, so hasFocus() is needed as well.
    return widget->hasFocus() && widget->property("nimbrelKeyboardFocus").toBool();
}

QColor colour()
{
    // Indigo itself on the light window (4.7:1); a lighter indigo on the dark one (5.9:1).
    return Theme::palette().dark() ? QColor(0x8B, 0x87, 0xFF) : NimbrelTheme::indigo();
}

void paint(QPainter &painter, const QRectF &rect, const Shapes::Shape &shape)
{
    Shapes::strokeInside(painter, rect, shape, width, colour());
    // The white ring starts where the outer one ends: the outer covers 0 to 2 inside the edge, the
    // white one 2 to 3.5. A corner radius of 8 becomes 6 so that the two curves stay parallel.
    Shapes::Shape inner = shape;
    inner.radius = std::max<qreal>(0, shape.radius - width);
    Shapes::strokeInside(painter, rect.adjusted(width, width, -width, -width), inner, innerWidth, QColor(Qt::white));
}

} // namespace FocusRing
