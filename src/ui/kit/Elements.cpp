/*
 * Builds the interface's small shared widgets, which hold a style, tint or text and paint it with
 * the Shapes, Symbols and Shadows helpers. Custom-painted widgets work out their colours while
 * painting, whereas text labels write theirs into a palette and refresh it when the theme changes.
 * Shadows come from a separate sibling widget that watches its target's events and calls back for
 * its parameters. The animated widgets run their timer or animation only between show and hide.
 * The logo is loaded and rasterised through process-wide statics, so its path must be set before
 * anything asks for it.
 */
#include "ui/kit/Elements.h"

#include "ui/kit/Symbols.h"

#include <QCache>
#include <QEvent>
#include <QFile>
#include <QLocale>
#include <QPaintEvent>
#include <QSvgRenderer>

#include <cmath>
#include <memory>

// ---------------------------------------------------------------------------------------
// ShadowCaster

ShadowCaster::ShadowCaster(QWidget *target, Shapes::Shape shape, ParamsSource params)
    : QWidget(target->parentWidget())
    , m_target(target)
    , m_shape(shape)
    , m_params(std::move(params))
{
    // The caster reaches past its target and may overlap neighbouring widgets, so it must let
    // their clicks through.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    // Moves, resizes, visibility and parent changes of the target arrive through this filter;
    // without it the shadow would stay where it was first placed.
    target->installEventFilter(this);
    // Owned by the target's lifetime even while the target has no parent yet.
    connect(target, &QObject::destroyed, this, &QObject::deleteLater);
    // This can call the params callback at once, so whatever the callback reads must be
    // initialised before the caster is created.
    sync();
}

void ShadowCaster::setStrength(qreal strength)
{
    // An unchanged strength returns early, which also covers 0 against 0. Reaching 0 hides the
    // caster through sync().
    if (qFuzzyCompare(m_strength, strength))
        return;
    m_strength = strength;
    sync();
    update();
}

// In the target's own coordinates: sync() shifts the result into the parent's, paintEvent() into
// the caster's.
QRectF ShadowCaster::shapeRectInTarget() const
{
    return m_shapeRect ? m_shapeRect() : QRectF(m_target->rect());
}

// Recomputes the caster's parent, geometry, visibility and stacking from the target. For example,
// a 40 × 40 target at (100, 50) with a reach of 10 and an offset of (0, 7) gives a caster at (90,
// 47) sized 60 × 60, and m_origin becomes (10, 3). A change of radius or offset needs this call,
// because update() alone repaints within the old geometry.
void ShadowCaster::sync()
{
    if (!m_target)
        return;
    // Both must share a parent, since the geometry below is in the parent's coordinates and
    // stackUnder() works only between siblings. setParent() also hides the caster; setVisible()
    // below brings it back.
    if (parentWidget() != m_target->parentWidget()) {
        setParent(m_target->parentWidget());
    }
    // A caster without a parent would be a top-level window if shown, so it stays hidden until the
    // target's ParentChange event brings it back here.
    if (!parentWidget()) {
        hide();
        return;
    }
    const Shadows::Params params = m_params();
    const qreal reach = Shadows::reach(params.radius);
    const QRectF shape = shapeRectInTarget().translated(m_target->pos());
    // Uniting with the unshifted shape keeps the shape itself inside the caster even when the
    // offset is larger than the reach.
    const QRectF area = shape.translated(params.offset).adjusted(-reach, -reach, reach, reach).united(shape);
    const QRect geometryRect = area.toAlignedRect();
    // Taken from the rounded rectangle, so the shadow stays aligned with the target when the area
    // has fractional edges.
    m_origin = QPointF(m_target->pos()) - QPointF(geometryRect.topLeft());
    setGeometry(geometryRect);
    // isVisibleTo() asks whether the target would show along with its parent, so the caster is
    // ready even before the window appears.
    const bool visible = m_target->isVisibleTo(parentWidget()) && m_strength > 0.0 && params.color.alpha() > 0;
    setVisible(visible);
    if (visible)
        stackUnder(m_target);
    update();
}

// Only observes: the base class result is returned, so the target still receives its events.
// Restacking the caster does not loop back here, because only the target is watched.
bool ShadowCaster::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_target) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ParentChange:
        case QEvent::ZOrderChange:
            sync();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ShadowCaster::paintEvent(QPaintEvent *)
{
    // The target may already be gone while the caster waits for its deferred deletion; m_params
    // usually captures the target and must not be called then.
    if (!m_target)
        return;
    QPainter painter(this);
    // Asked again at each paint, so a new colour needs only a repaint.
    Shadows::Params params = m_params();
    params.color = withAlpha(params.color, m_strength);
    Shadows::paint(painter, shapeRectInTarget().translated(m_origin), m_shape, params);
}

// ---------------------------------------------------------------------------------------
// TextLabel and Hairline

TextLabel::TextLabel(const QString &text, const TextStyle &style, Tint tint, qreal opacity, QWidget *parent)
    : QLabel(text, parent)
    , m_tint(tint)
    , m_opacity(opacity)
{
    // Text that happens to contain markup is shown literally instead of being detected as rich
    // text.
    setTextFormat(Qt::PlainText);
    setFont(style.font());
    setAttribute(Qt::WA_TranslucentBackground);
    applyColour();
    // The palette stores a resolved colour, which would stay that of the old appearance unless it
    // is computed again here.
    connect(&Theme::instance(), &Theme::changed, this, &TextLabel::applyColour);
}

void TextLabel::setTint(Tint tint, qreal opacity)
{
    m_tint = tint;
    m_opacity = opacity;
    applyColour();
}

void TextLabel::setTextStyle(const TextStyle &style)
{
    setFont(style.font());
}

void TextLabel::setWrapping(int maximumWidth)
{
    setWordWrap(true);
    setMaximumWidth(maximumWidth);
    // A new policy starts without the height-for-width flag, so it must be set before the policy
    // is applied; otherwise the layout would not ask heightForWidth(). The Minimum vertical policy
    // lets the label grow but not be squeezed below its hint.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QHBoxLayout *plainRow(int spacing)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

// In a 700-wide row, a widget whose maximum is 300 gets 300 and each spacer takes 200. A widget
// without a maximum takes nearly the whole row.
QHBoxLayout *centredRow(QWidget *widget)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The widget's stretch outweighs the spacers': it grows to its maximum width first.
    row->addStretch(1);
    row->addWidget(widget, 1000);
    row->addStretch(1);
    return row;
}

// If a layout offers 500 to a label limited to 300, the height is measured at 300. Measuring at
// 500 would count too few lines and cut the text off.
int TextLabel::heightForWidth(int width) const
{
    return QLabel::heightForWidth(std::min(width, maximumWidth()));
}

void TextLabel::applyColour()
{
    // Starts from the current palette so that the other colour roles are kept.
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, m_tint.color(m_opacity));
    colours.setColor(QPalette::Text, m_tint.color(m_opacity));
    setPalette(colours);
}

SymbolView::SymbolView(const QString &symbol, qreal size, Tint tint, qreal opacity, QWidget *parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_size(size)
    , m_tint(tint)
    , m_opacity(opacity)
{
    // The size is a text size, not the side of the box: the side is the symbol's extent, rounded
    // up. It depends on the size alone, so setSymbol() needs a repaint but no new layout.
    const int side = int(std::ceil(Symbols::extent(size)));
    setFixedSize(side, side);
    // Clicks on the symbol reach the widget that contains it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SymbolView::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    update();
}

void SymbolView::setTint(Tint tint, qreal opacity)
{
    m_tint = tint;
    m_opacity = opacity;
    update();
}

void SymbolView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    Symbols::draw(painter, QRectF(rect()), m_symbol, m_tint.color(m_opacity), m_size);
}

Hairline::Hairline(Qt::Orientation orientation, qreal opacity, QWidget *parent)
    : QWidget(parent)
    , m_opacity(opacity)
{
    // The orientation fixes the thickness on one axis and lets the line stretch along the other.
    if (orientation == Qt::Horizontal) {
        setFixedHeight(Space::hairline);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(Space::hairline);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Hairline::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    clipToSheet(painter, this);
    painter.fillRect(rect(), withAlpha(Theme::palette().primary, m_opacity));
}

// ---------------------------------------------------------------------------------------
// NimbrelBackground
//
//   The two circles are laid out as if each sat in a frame of (widthRatio × W) by H at the
//   top-left corner: diameter = min(frame width, H), centred in its frame, then moved by
//   (offsetX × W, offsetY × H) and blurred.

NimbrelBackground::NimbrelBackground(QWidget *parent, const BackgroundStyle &style)
    : QWidget(parent)
    , m_style(style)
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

// With the default style and a 1000 × 600 area, the first circle has a frame width of 620, a
// diameter of min(620, 600) = 600 and its centre at (970, 72). The second has a diameter of 520
// and its centre at (140, 672), below the bottom edge, so only part of it shows.
void NimbrelBackground::paint(QPainter &painter, const QRectF &rect, const BackgroundStyle &style)
{
    const Palette &colours = Theme::palette();
    painter.fillRect(rect, colours.window);
    const qreal w = rect.width();
    const qreal h = rect.height();
    for (const BackgroundStyle::Circle *circle : {&style.first, &style.second}) {
        const qreal frameWidth = circle->widthRatio * w;
        const qreal diameter = std::min(frameWidth, h);
        const QPointF centre(rect.left() + frameWidth / 2.0 + circle->offsetX * w,
                             rect.top() + h / 2.0 + circle->offsetY * h);
        const QRectF disc(centre.x() - diameter / 2.0, centre.y() - diameter / 2.0, diameter, diameter);
        const QColor colour = withAlpha(circle->colour(), colours.pick(circle->lightOpacity, circle->darkOpacity));
        // The disc is drawn purely as a shadow with no offset, which yields the blurred circle
        // without a sharp one on top.
        Shadows::paint(painter, disc, Shapes::Shape::circleShape(), {colour, circle->blurRadius, {}});
    }
}

void NimbrelBackground::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    clipToSheet(painter, this);
    paint(painter, rect(), m_style);
}

// ---------------------------------------------------------------------------------------
// BrandMark

namespace {

// Returns a reference to the static so that setLogoResource() can replace the path; logo() reads
// it only during its first call.
QString &logoResource()
{
    static QString path = QStringLiteral(":/nimbrel/Nimbrel-logo.svg");
    return path;
}

// Read once, on first use, and shared by every BrandMark; null when absent or unreadable.
QSvgRenderer *logo()
{
    // A failed load is remembered too: the null result stays for the life of the process and the
    // file is not tried again.
    static std::unique_ptr<QSvgRenderer> renderer = []() -> std::unique_ptr<QSvgRenderer> {
        if (!QFile::exists(logoResource()))
            return nullptr;
        auto svg = std::make_unique<QSvgRenderer>(logoResource());
        return svg->isValid() ? std::move(svg) : nullptr;
    }();
    return renderer.get();
}

// Requires logo() to be non-null. For side 30 at ratio 2 the pixmap is 60 × 60 device pixels;
// artwork of 200 × 100 is then fitted to 60 × 30 and drawn at (0, 15).
QPixmap logoPixmap(int side, qreal dpr)
{
    // Entries have the default cost of one, so at most 16 combinations of side and ratio are kept.
    static QCache<QString, QPixmap> cache(16);
    const QString key = QStringLiteral("%1@%2").arg(side).arg(dpr);
    if (QPixmap *cached = cache.object(key))
        return *cached;
    QPixmap pixmap(QSize(side, side) * dpr);
    pixmap.fill(Qt::transparent);
    {
        // The inner block ends this painter before the pixmap is copied and returned.
        QPainter painter(&pixmap);
        PainterHighQualityEnabler hq(painter);
        // Aspect ratio kept by fitting.
        const QSizeF natural = logo()->defaultSize().isEmpty() ? QSizeF(side, side) : QSizeF(logo()->defaultSize());
        const QSizeF fitted = natural.scaled(QSizeF(pixmap.size()), Qt::KeepAspectRatio);
        logo()->render(&painter, QRectF(QPointF((pixmap.width() - fitted.width()) / 2.0,
                                                (pixmap.height() - fitted.height()) / 2.0),
                                        fitted));
    }
    // Set only after painting, because the drawing above counts in device pixels. Set earlier, a
    // ratio of 2 would make the logo twice too large for its pixmap.
    pixmap.setDevicePixelRatio(dpr);
    // The cache owns this heap copy and may delete it later; the caller gets its own implicitly
    // shared value, which an eviction does not touch.
    cache.insert(key, new QPixmap(pixmap));
    return pixmap;
}

} // namespace

BrandMark::BrandMark(qreal size, QWidget *parent, const BrandMarkStyle &style)
    : QWidget(parent)
    , m_size(size)
    , m_style(style)
{
    const int side = int(std::ceil(size));
    setFixedSize(side, side);
    // The callback reads m_size and m_style, both set in the initialiser list before the caster
    // can call it. The caster needs no stored pointer, since it follows this widget's lifetime.
    new ShadowCaster(this, Shapes::Shape::rounded(size * style.cornerRatio), [this] {
        return Shadows::Params{withAlpha(NimbrelTheme::indigo(), m_style.shadowOpacity),
                             m_size * m_style.shadowRadiusRatio, QPointF(0, m_size * m_style.shadowOffsetRatio)};
    });
}

void BrandMark::setLogoResource(const QString &path)
{
    logoResource() = path;
}

// Asking counts as the first read: setLogoResource() has no effect after this call.
bool BrandMark::logoAvailable()
{
    return logo() != nullptr;
}

void BrandMark::paint(QPainter &painter, const QRectF &rect, const BrandMarkStyle &style)
{
    PainterHighQualityEnabler hq(painter);
    // Proportions come from the width alone, so the rectangle is expected to be square.
    const qreal s = rect.width();
    const QPainterPath outline = Shapes::roundedRect(rect, s * style.cornerRatio);
    // The clip applies only to the artwork; restoring before the border is stroked keeps the
    // outline from being clipped as well.
    painter.save();
    painter.setClipPath(outline, Qt::IntersectClip);
    if (logo()) {
        // The source rectangle is in the pixmap's device pixels: at size 30 and ratio 2 it covers
        // 60 × 60. A fractional size uses a pixmap rounded up, then scales it into the exact
        // rectangle.
        painter.drawPixmap(rect, logoPixmap(int(std::ceil(s)), painter.device()->devicePixelRatioF()),
                           QRectF(QPointF(0, 0), QSizeF(std::ceil(s), std::ceil(s)) * painter.device()->devicePixelRatioF()));
    } else {
        painter.fillPath(outline, NimbrelTheme::brand(rect));
        Symbols::draw(painter, rect, u"sparkles", Qt::white, s * style.fallbackSymbolRatio);
    }
    painter.restore();
    Shapes::strokeInside(painter, rect, Shapes::Shape::rounded(s * style.cornerRatio), style.borderWidth,
                         withAlpha(Qt::white, style.borderOpacity));
}

void BrandMark::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Uses the exact size rather than rect(), whose side was rounded up to whole pixels.
    paint(painter, QRectF(0, 0, m_size, m_size), m_style);
}

// ---------------------------------------------------------------------------------------
// IconTile

IconTile::IconTile(const QString &symbol, Tint tint, qreal size, QWidget *parent, const IconTileStyle &style)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_tint(tint)
    , m_size(size)
    , m_style(style)
{
    const int side = int(std::ceil(size));
    setFixedSize(side, side);
}

void IconTile::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    update();
}

void IconTile::setTint(Tint tint)
{
    m_tint = tint;
    update();
}

void IconTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const QRectF box(0, 0, m_size, m_size);
    // Corners and symbol scale with the tile: by default a size of 36 gives a radius of 10.44 and
    // a symbol of 15.12.
    const Shapes::Shape shape = Shapes::Shape::rounded(m_size * m_style.cornerRatio);
    Shapes::fill(painter, box, shape, m_tint.color(m_style.fillOpacity));
    Shapes::strokeInside(painter, box, shape, m_style.borderWidth, m_tint.color(m_style.borderOpacity));
    Symbols::draw(painter, box, m_symbol, m_tint.color(), m_size * m_style.symbolRatio);
}

// ---------------------------------------------------------------------------------------
// NimbrelPanel

CardStyle CardStyle::with(int padding, qreal radius)
{
    // Fields other than the padding and radius keep their defaults.
    CardStyle style;
    style.padding = padding;
    style.radius = radius;
    return style;
}

NimbrelPanel::NimbrelPanel(QWidget *parent, bool fill, const CardStyle &style)
    : QWidget(parent)
    , m_style(style)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(style.padding, style.padding, style.padding, style.padding);
    m_layout->setSpacing(Space::ml);
    // The vertical Maximum policy makes the size hint the upper limit, so spare height in a layout
    // does not stretch the card.
    setSizePolicy(fill ? QSizePolicy::Expanding : QSizePolicy::Maximum, QSizePolicy::Maximum);
    new ShadowCaster(this, Shapes::Shape::rounded(style.radius), [this] {
        // Read inside the callback rather than captured, so the shadow opacity matches the palette
        // in force when it is painted.
        const Palette &colours = Theme::palette();
        return Shadows::Params{withAlpha(Qt::black, colours.pick(m_style.lightShadow, m_style.darkShadow)),
                             m_style.shadowRadius, m_style.shadowOffset};
    });
}

void NimbrelPanel::paintSurface(QPainter &painter, const QRectF &rect, const CardStyle &style)
{
    PainterHighQualityEnabler hq(painter);
    const Palette &colours = Theme::palette();
    const Shapes::Shape shape = Shapes::Shape::rounded(style.radius);
    Shapes::fill(painter, rect, shape, withAlpha(colours.controlBackground, colours.pick(style.lightFill, style.darkFill)));
    // The border fades diagonally, from white at the top left to the primary colour at the bottom
    // right.
    QLinearGradient border(rect.topLeft(), rect.bottomRight());
    border.setColorAt(0.0, withAlpha(Qt::white, colours.pick(style.lightBorderTop, style.darkBorderTop)));
    border.setColorAt(1.0, withAlpha(colours.primary, colours.pick(style.lightBorderBottom, style.darkBorderBottom)));
    Shapes::strokeInside(painter, rect, shape, style.borderWidth, border);
}

void NimbrelPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintSurface(painter, rect(), m_style);
}

NimbrelPanel *nimbrelCard(QWidget *content, int padding, qreal radius)
{
    // The panel starts without a parent, so its shadow stays hidden until a layout or setParent()
    // gives it one. Adding the content makes the panel its parent and owner.
    auto *panel = new NimbrelPanel(nullptr, false, CardStyle::with(padding, radius));
    panel->contentLayout()->addWidget(content);
    return panel;
}

// ---------------------------------------------------------------------------------------
// SectionLabel

SectionLabel::SectionLabel(const QString &title, QWidget *parent)
    : TextLabel(QLocale(QLocale::French).toUpper(title), style(), Tint::secondary(), 1.0, parent)
{
}

NimbrelPanel *sectionPanel(const QString &title, const CardStyle &style, int spacing, QWidget *accessory)
{
    auto *panel = new NimbrelPanel(nullptr, true, style);
    // Replaces the panel's default row spacing; callers add their fields below the heading through
    // contentLayout().
    panel->contentLayout()->setSpacing(spacing);
    auto *heading = plainRow(spacing);
    heading->addWidget(new SectionLabel(title), 0, Qt::AlignVCenter);
    // Keeps the title at the left and pushes the accessory, which may be null, to the right end.
    heading->addStretch(1);
    if (accessory)
        heading->addWidget(accessory);
    panel->contentLayout()->addLayout(heading);
    return panel;
}

NoteLine::NoteLine(const QString &symbol, Tint tint, QWidget *parent, const NoteLineStyle &style)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(style.spacing);
    // Top alignment keeps the symbol beside the first line when the text wraps.
    row->addWidget(new SymbolView(symbol, style.symbol, tint), 0, Qt::AlignTop);
    // Starts empty; the caller sets the text through label().
    m_label = new TextLabel(QString(), style.text, tint);
    m_label->setWrapping();
    row->addWidget(m_label, 1);
}

// ---------------------------------------------------------------------------------------
// NimbrelPill
//
//   ┌─pad.h─┬symbol┬spacing┬text─┬─pad.h─┐   height: pad.v + max(symbol, text) + pad.v

NimbrelPill::NimbrelPill(const QString &text, const QString &systemImage, Tint tint, bool filled, QWidget *parent,
                         const PillStyle &style)
    : QWidget(parent)
    , m_text(text)
    , m_symbol(systemImage)
    , m_tint(tint)
    , m_filled(filled)
    , m_style(style)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void NimbrelPill::setText(const QString &text)
{
    m_text = text;
    // The width depends on the text, so the layout must ask for sizeHint() again; a new tint needs
    // only a repaint.
    updateGeometry();
    update();
}

void NimbrelPill::setTint(Tint tint)
{
    m_tint = tint;
    update();
}

// A text 40.2 wide and 14 high, with a symbol extent of 12, spacing 4, and paddings 8 and 4, gives
// 40.2 + 16 + 12 + 4 = 72.2, rounded up to 73, by 14 + 8 = 22. Rounding down could cut the last
// letter.
QSize NimbrelPill::sizeHint() const
{
    const QFontMetricsF metrics(m_style.text.font());
    qreal width = metrics.horizontalAdvance(m_text) + 2 * m_style.paddingH;
    qreal height = metrics.height();
    if (!m_symbol.isEmpty()) {
        width += Symbols::extent(m_style.symbolSize) + m_style.spacing;
        height = std::max(height, Symbols::extent(m_style.symbolSize));
    }
    return QSize(int(std::ceil(width)), int(std::ceil(height + 2 * m_style.paddingV)));
}

void NimbrelPill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const QRectF box(rect());
    const Shapes::Shape shape = Shapes::Shape::capsuleShape();
    Shapes::fill(painter, box, shape, m_tint.color(m_filled ? m_style.filledOpacity : m_style.plainOpacity));
    Shapes::strokeInside(painter, box, shape, m_style.borderWidth, m_tint.color(m_style.borderOpacity));

    // Repeats the horizontal arithmetic of sizeHint(); the two must change together. Without a
    // symbol, neither its extent nor the spacing is counted.
    qreal x = m_style.paddingH;
    if (!m_symbol.isEmpty()) {
        const qreal extent = Symbols::extent(m_style.symbolSize);
        Symbols::draw(painter, QRectF(x, (box.height() - extent) / 2.0, extent, extent), m_symbol, m_tint.color(),
                      m_style.symbolSize);
        x += extent + m_style.spacing;
    }
    painter.setFont(m_style.text.font());
    painter.setPen(m_tint.color());
    painter.drawText(QRectF(x, 0, box.width() - x, box.height()), Qt::AlignLeft | Qt::AlignVCenter, m_text);
}

// ---------------------------------------------------------------------------------------
// StatusDot

StatusDot::StatusDot(Tint color, bool pulsing, QWidget *parent, const StatusDotStyle &style)
    : QWidget(parent)
    , m_color(color)
    , m_pulsing(pulsing)
    , m_style(style)
{
    const int side = int(std::ceil(style.diameter));
    setFixedSize(side, side);
    m_glow = new ShadowCaster(this, Shapes::Shape::circleShape(), [this] {
        return Shadows::Params{m_color.color(m_style.glowOpacity), m_style.glowRadius, {}};
    });
    // The caster is created even for a still dot, with strength 0 to hide it, so setPulsing() only
    // has to change the strength.
    m_glow->setStrength(pulsing ? 1.0 : 0.0);
}

void StatusDot::setColor(Tint color)
{
    m_color = color;
    update();
    // The glow is a separate widget, so repainting the dot alone would leave it in the old colour.
    m_glow->update();
}

void StatusDot::setPulsing(bool pulsing)
{
    m_pulsing = pulsing;
    m_glow->setStrength(pulsing ? 1.0 : 0.0);
}

void StatusDot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    Shapes::fill(painter, QRectF(0, 0, m_style.diameter, m_style.diameter), Shapes::Shape::circleShape(),
                 m_color.color());
}

// ---------------------------------------------------------------------------------------
// TypingDots

TypingDots::TypingDots(QWidget *parent, const TypingDotsStyle &style)
    : QWidget(parent)
    , m_style(style)
{
    setFixedSize(sizeHint());
}

QSize TypingDots::sizeHint() const
{
    // Three dots and the two gaps between them: diameter 5 and spacing 4 give 15 + 8 = 23.
    return QSize(int(std::ceil(3 * m_style.diameter + 2 * m_style.spacing)), int(std::ceil(m_style.diameter)));
}

void TypingDots::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each showing starts again from the first dot.
    m_phase = 0;
    m_timer.start(m_style.period, Qt::PreciseTimer, this);
}

void TypingDots::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}

void TypingDots::timerEvent(QTimerEvent *event)
{
    // Timers other than this one are left to the base class.
    if (event->timerId() != m_timer.timerId())
        return QWidget::timerEvent(event);
    m_phase = (m_phase + 1) % 3;
    update();
}

void TypingDots::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const qreal top = (height() - m_style.diameter) / 2.0;
    for (int i = 0; i < 3; ++i) {
        const QRectF dot(i * (m_style.diameter + m_style.spacing), top, m_style.diameter, m_style.diameter);
        Shapes::fill(painter, dot, Shapes::Shape::circleShape(),
                     Tint::secondary().color(i == m_phase ? m_style.onOpacity : m_style.offOpacity));
    }
}

// ---------------------------------------------------------------------------------------
// ProgressSpinner

ProgressSpinner::ProgressSpinner(Tint tint, QWidget *parent, const SpinnerStyle &style)
    : QWidget(parent)
    , m_tint(tint)
    , m_style(style)
{
    const int side = int(std::ceil(style.size));
    setFixedSize(side, side);
}

void ProgressSpinner::setTint(Tint tint)
{
    m_tint = tint;
    update();
}

void ProgressSpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each animation step only requests a repaint; the angle is read from m_turn while painting.
    // hideEvent() stops it, so a hidden spinner causes no work.
    m_turn.loop(m_style.period, [this] { update(); });
}

void ProgressSpinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_turn.stop();
}

void ProgressSpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    // The pen is centred on the ellipse, so the ring is inset by half its width: size 12 with a
    // line of 1.6 gives a ring 10.4 across whose outer edge just touches the box.
    const qreal inset = m_style.lineWidth / 2.0;
    const QRectF ring = QRectF(0, 0, m_style.size, m_style.size).adjusted(inset, inset, -inset, -inset);
    painter.setPen(QPen(m_tint.color(m_style.trackOpacity), m_style.lineWidth));
    painter.drawEllipse(ring);
    QPen arc(m_tint.color(), m_style.lineWidth, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(arc);
    // Angles in sixteenths of a degree, clockwise from the top.
    const int start = int((90.0 - m_turn.value() * 360.0) * 16.0);
    // Qt counts angles counter-clockwise from three o'clock, so 90° is the top and a negative span
    // runs clockwise. At a turn value of 0.25 the start is 0, three o'clock, and the default 100°
    // arc has a span of -1600.
    painter.drawArc(ring, start, int(-m_style.arcDegrees * 16.0));
}

// ---------------------------------------------------------------------------------------
// Avatar

Avatar::Avatar(const QString &initials, const AvatarStyle &style, QWidget *parent)
    : QWidget(parent)
    , m_initials(initials)
    , m_style(style)
{
    const int side = int(std::ceil(style.diameter));
    setFixedSize(side, side);
    // Decided once at construction; without this flag no caster exists. At the default diameter of
    // 28 the shadow radius is 4.48 and its downward offset 1.68.
    if (style.shadowed) {
        new ShadowCaster(this, Shapes::Shape::circleShape(), [this] {
            return Shadows::Params{withAlpha(NimbrelTheme::indigo(), m_style.shadowOpacity),
                                 m_style.diameter * m_style.shadowRadiusRatio,
                                 QPointF(0, m_style.diameter * m_style.shadowOffsetRatio)};
        });
    }
}

void Avatar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const QRectF box(0, 0, m_style.diameter, m_style.diameter);
    Shapes::fill(painter, box, Shapes::Shape::circleShape(), NimbrelTheme::brand(box));
    if (m_style.bordered)
        Shapes::strokeInside(painter, box, Shapes::Shape::circleShape(), m_style.borderWidth,
                             withAlpha(Qt::white, m_style.borderOpacity));
    painter.setFont(m_style.initials.font());
    painter.setPen(Qt::white);
    // The initials are centred at their fixed font size and are not shrunk to fit, so long text
    // can run past the circle.
    painter.drawText(box, Qt::AlignCenter, m_initials);
}
