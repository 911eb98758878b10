#pragma once

#include "ui/kit/Animation.h"
#include "ui/kit/Painting.h"
#include "ui/kit/Theme.h"

#include <QBasicTimer>
#include <QLabel>
#include <QPointer>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

// The shared visual elements every screen is composed from: window background, logo,
// icon tile, card surface and panel, section label, pill, status dot, typing indicator,
// spinner, avatar, text label and hairline. Each takes a style struct whose defaults are
// the product's look; paint code reads every number from it.

// Paints the drop shadow of another widget, from a sibling placed just under it: a shadow
// may spread past its widget's edge without taking room in the layout.
class ShadowCaster : public QWidget
{
    Q_OBJECT
public:
    using ParamsSource = std::function<Shadows::Params()>;

    ShadowCaster(QWidget *target, Shapes::Shape shape, ParamsSource params);

    // The shadowed area inside the target (default: all of it).
    void setShapeRect(std::function<QRectF()> rect) { m_shapeRect = std::move(rect); sync(); }
    void setShape(const Shapes::Shape &shape) { m_shape = shape; update(); }
    void setStrength(qreal strength);
    qreal strength() const { return m_strength; }
    void sync();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QRectF shapeRectInTarget() const;

    QPointer<QWidget> m_target;
    Shapes::Shape m_shape;
    ParamsSource m_params;
    std::function<QRectF()> m_shapeRect;
    qreal m_strength = 1.0;
    QPointF m_origin; // target's top-left in this widget
};

// A QLabel that keeps a text role and a colour role across appearance changes.
class TextLabel : public QLabel
{
    Q_OBJECT
public:
    TextLabel(const QString &text, const TextStyle &style, Tint tint = Tint::primary(), qreal opacity = 1.0,
              QWidget *parent = nullptr);

    void setTint(Tint tint, qreal opacity = 1.0);
    void setTextStyle(const TextStyle &style);
    // Wraps over as many lines as needed, optionally no wider than `maximumWidth`.
    void setWrapping(int maximumWidth = QWIDGETSIZE_MAX);
    // Measured at the width the label will really get, never past its maximum.
    int heightForWidth(int width) const override;

private:
    void applyColour();
    Tint m_tint;
    qreal m_opacity;
};

// One symbol at a text size, in a tint.
class SymbolView : public QWidget
{
    Q_OBJECT
public:
    SymbolView(const QString &symbol, qreal size, Tint tint = Tint::primary(), qreal opacity = 1.0,
               QWidget *parent = nullptr);
    void setSymbol(const QString &symbol);
    void setTint(Tint tint, qreal opacity = 1.0);
    QString symbol() const { return m_symbol; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    qreal m_size;
    Tint m_tint;
    qreal m_opacity;
};

// A row without margins, its items `spacing` apart.
QHBoxLayout *plainRow(int spacing);

// A row that centres `widget` horizontally, giving it at most its maximum width; unlike a
// layout alignment it keeps a wrapping label's height right.
QHBoxLayout *centredRow(QWidget *widget);

// A thin separating line in the primary colour.
class Hairline : public QWidget
{
    Q_OBJECT
public:
    explicit Hairline(Qt::Orientation orientation, qreal opacity = 0.07, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_opacity;
};

struct BackgroundStyle
{
    struct Circle
    {
        QColor (*colour)();
        qreal lightOpacity;
        qreal darkOpacity;
        qreal widthRatio;   // of the available width; the diameter is also bounded by the height
        qreal blurRadius;
        qreal offsetX;      // of the width
        qreal offsetY;      // of the height
    };
    Circle first{NimbrelTheme::violet, 0.12, 0.20, 0.62, 140, 0.66, -0.38};
    Circle second{NimbrelTheme::blue, 0.09, 0.14, 0.52, 150, -0.12, 0.62};
};

// The window background: the window colour and two large blurred circles of colour.
class NimbrelBackground : public QWidget
{
    Q_OBJECT
public:
    explicit NimbrelBackground(QWidget *parent = nullptr, const BackgroundStyle &style = {});
    static void paint(QPainter &painter, const QRectF &rect, const BackgroundStyle &style = {});

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    BackgroundStyle m_style;
};

struct BrandMarkStyle
{
    qreal cornerRatio = 0.27;
    qreal borderWidth = 0.8;
    qreal borderOpacity = 0.22;
    qreal shadowOpacity = 0.3;
    qreal shadowRadiusRatio = 0.16;
    qreal shadowOffsetRatio = 0.08;
    qreal fallbackSymbolRatio = 0.42;
};

// The product's logo at a given size, from the application resources; a brand-gradient
// tile with "sparkles" when the artwork cannot be loaded.
class BrandMark : public QWidget
{
    Q_OBJECT
public:
    explicit BrandMark(qreal size = 30, QWidget *parent = nullptr, const BrandMarkStyle &style = {});

    // The logo is read once per process; tests point it elsewhere before the first read.
    static void setLogoResource(const QString &path);
    static bool logoAvailable();
    static void paint(QPainter &painter, const QRectF &rect, const BrandMarkStyle &style = {});

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_size;
    BrandMarkStyle m_style;
};

struct IconTileStyle
{
    qreal cornerRatio = 0.29;
    qreal fillOpacity = 0.13;
    qreal borderOpacity = 0.17;
    qreal borderWidth = 0.8;
    qreal symbolRatio = 0.42;
};

// A symbol on a soft tinted rounded square.
class IconTile : public QWidget
{
    Q_OBJECT
public:
    IconTile(const QString &symbol, Tint tint = NimbrelTheme::indigo(), qreal size = 36, QWidget *parent = nullptr,
             const IconTileStyle &style = {});

    void setSymbol(const QString &symbol);
    void setTint(Tint tint);
    QString symbol() const { return m_symbol; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    Tint m_tint;
    qreal m_size;
    IconTileStyle m_style;
};

struct CardStyle
{
    int padding = 16;
    qreal radius = 16;
    qreal lightFill = 0.92;
    qreal darkFill = 0.68;
    qreal borderWidth = 1.0;
    qreal lightBorderTop = 0.60; // white
    qreal darkBorderTop = 0.10;
    qreal lightBorderBottom = 0.05; // primary
    qreal darkBorderBottom = 0.10;
    qreal lightShadow = 0.06;
    qreal darkShadow = 0.24;
    qreal shadowRadius = 14;
    QPointF shadowOffset{0, 7};

    static CardStyle with(int padding, qreal radius);
};

// The card surface: a translucent rounded rectangle with a hairline gradient border and a
// soft shadow. The container form holds its content in a padded vertical layout.
class NimbrelPanel : public QWidget
{
    Q_OBJECT
public:
    // `fill`: stretch to the full available width; otherwise keep the content's width.
    explicit NimbrelPanel(QWidget *parent = nullptr, bool fill = false, const CardStyle &style = {});

    QVBoxLayout *contentLayout() const { return m_layout; }
    static void paintSurface(QPainter &painter, const QRectF &rect, const CardStyle &style);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    CardStyle m_style;
    QVBoxLayout *m_layout;
};

// Wraps `content` in a card with the given padding and radius.
NimbrelPanel *nimbrelCard(QWidget *content, int padding = 16, qreal radius = 16);

// A small upper-case heading above a group.
class SectionLabel : public TextLabel
{
    Q_OBJECT
public:
    explicit SectionLabel(const QString &title, QWidget *parent = nullptr);
    static TextStyle style() { return {Type::footnote, Type::semibold, 0.9}; }
};

// A titled section of a sheet: a full-width card whose first row is its SectionLabel, with an
// optional accessory (a button) at the row's end, its rows `spacing` apart.
NimbrelPanel *sectionPanel(const QString &title, const CardStyle &style, int spacing, QWidget *accessory = nullptr);

struct NoteLineStyle
{
    TextStyle text{Type::small, Type::regular};
    qreal symbol = Type::body;
    int spacing = Space::sm;
};

// symbol ┬ wrapping line, in one tint: a note, a warning or an error under a form.
class NoteLine : public QWidget
{
    Q_OBJECT
public:
    NoteLine(const QString &symbol, Tint tint, QWidget *parent = nullptr, const NoteLineStyle &style = {});
    TextLabel *label() const { return m_label; }

private:
    TextLabel *m_label;
};

struct PillStyle
{
    TextStyle text{Type::small, Type::semibold};
    qreal symbolSize = Type::tiny;
    int spacing = Space::s;
    int paddingH = Space::m;
    int paddingV = Space::s;
    qreal filledOpacity = 0.16;
    qreal plainOpacity = 0.08;
    qreal borderOpacity = 0.14;
    qreal borderWidth = 0.8;
};

// A capsule tag: an optional symbol and a short text in one tint.
class NimbrelPill : public QWidget
{
    Q_OBJECT
public:
    NimbrelPill(const QString &text, const QString &systemImage = {}, Tint tint = Tint::secondary(),
                bool filled = false, QWidget *parent = nullptr, const PillStyle &style = {});

    void setText(const QString &text);
    QString text() const { return m_text; }
    void setTint(Tint tint);
    Tint tint() const { return m_tint; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QString m_symbol;
    Tint m_tint;
    bool m_filled;
    PillStyle m_style;
};

struct StatusDotStyle
{
    qreal diameter = 7;
    qreal glowOpacity = 0.8;
    qreal glowRadius = 4;
};

// A small coloured dot; a pulsing one glows (the glow itself is still).
class StatusDot : public QWidget
{
    Q_OBJECT
public:
    explicit StatusDot(Tint color, bool pulsing = false, QWidget *parent = nullptr, const StatusDotStyle &style = {});

    void setColor(Tint color);
    void setPulsing(bool pulsing);
    bool pulsing() const { return m_pulsing; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Tint m_color;
    bool m_pulsing;
    StatusDotStyle m_style;
    ShadowCaster *m_glow;
};

struct TypingDotsStyle
{
    qreal diameter = 5;
    int spacing = Space::s;
    qreal onOpacity = 0.85;
    qreal offOpacity = 0.25;
    int period = Motion::typingStep;
};

// Three dots lit one after the other while an answer is awaited.
class TypingDots : public QWidget
{
    Q_OBJECT
public:
    explicit TypingDots(QWidget *parent = nullptr, const TypingDotsStyle &style = {});
    int phase() const { return m_phase; }
    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    TypingDotsStyle m_style;
    QBasicTimer m_timer;
    int m_phase = 0;
};

struct SpinnerStyle
{
    qreal size = 12;
    qreal lineWidth = 1.6;
    int period = 900;      // ms per turn
    qreal arcDegrees = 100; // length of the turning arc
    qreal trackOpacity = 0.18;
};

// A small circular activity indicator; it turns only while visible.
class ProgressSpinner : public QWidget
{
    Q_OBJECT
public:
    explicit ProgressSpinner(Tint tint, QWidget *parent = nullptr, const SpinnerStyle &style = {});
    void setTint(Tint tint);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    Tint m_tint;
    SpinnerStyle m_style;
    AnimatedValue m_turn;
};

struct AvatarStyle
{
    qreal diameter = 28;
    TextStyle initials{Type::label, Type::bold};
    bool bordered = false;
    qreal borderWidth = 1.0;
    qreal borderOpacity = 0.28;
    bool shadowed = false;
    qreal shadowOpacity = 0.3;
    qreal shadowRadiusRatio = 0.16;
    qreal shadowOffsetRatio = 0.06;
};

// The author's initials on a brand-gradient circle.
class Avatar : public QWidget
{
    Q_OBJECT
public:
    explicit Avatar(const QString &initials, const AvatarStyle &style = {}, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_initials;
    AvatarStyle m_style;
};
