#pragma once

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QList>
#include <QObject>
#include <QRectF>

// The accent palette of the whole program. Screens use these six colours as tints of icon
// tiles, pills, status dots and page headers; `brand` is the indigo-to-violet gradient.
namespace NimbrelTheme {

QColor indigo();
QColor violet();
QColor blue();
QColor mint();
QColor amber();
QColor coral();

// Both run from the top-leading to the bottom-trailing corner of `rect`.
QLinearGradient brand(const QRectF &rect);
QLinearGradient brandSoft(const QRectF &rect);

} // namespace NimbrelTheme

// `color` with its opacity multiplied by `opacity`.
QColor withAlpha(QColor color, qreal opacity);
// From `from` (t = 0) to `to` (t = 1), channel by channel, alpha included.
QColor mix(const QColor &from, const QColor &to, qreal t);

enum class Appearance { Light, Dark };

// The window controls of the client-side title bar and the side each sits on, as the desktop
// lays them out ("appmenu:minimize,maximize,close": nothing on the leading side, the three on
// the trailing side).
enum class WindowButton { Minimize, Maximize, Close };
struct WindowButtonLayout
{
    QList<WindowButton> leading;
    QList<WindowButton> trailing;

    // Minimise, maximise and close on the trailing side.
    static WindowButtonLayout standard();
    // Reads the desktop's "leading:trailing" list of comma-separated names. Names that are not
    // window controls (appmenu, icon, menu, spacer) are left out and a repeated control is shown
    // once; a text with no colon puts everything on the leading side. An empty text, or one
    // naming no control on either side, gives the standard layout.
    static WindowButtonLayout parse(const QString &text);
    friend bool operator==(const WindowButtonLayout &, const WindowButtonLayout &) = default;
};

// The platform colours that surfaces read by role. Two fixed instances exist, one per
// appearance; paint code always asks Theme::palette() for the current one.
struct Palette
{
    Appearance appearance = Appearance::Light;
    QColor window;              // window background
    QColor controlBackground;   // cards, fields
    QColor underPageBackground; // sidebars
    QColor primary;             // adaptive foreground
    QColor secondary;           // adaptive secondary foreground
    QColor placeholder;

    bool dark() const { return appearance == Appearance::Dark; }
    // Picks the light or the dark value of a pair.
    template<typename T>
    T pick(T light, T dark) const { return this->dark() ? dark : light; }

    static const Palette &light();
    static const Palette &darkPalette();
};

// The current appearance. Switching it rewrites the application QPalette, so every widget
// receives a palette change and repaints; cached shapes listen to `changed`.
class Theme : public QObject
{
    Q_OBJECT
public:
    static Theme &instance();
    static const Palette &palette();
    static Appearance appearance();
    static void setAppearance(Appearance appearance);
    // The desktop's preference as far as Qt 6.4 shows it: a dark default palette, or a
    // GTK theme named "…:dark".
    static Appearance systemAppearance();
    // The desktop's window controls; the title bar redraws them on `changed`.
    static const WindowButtonLayout &windowButtons();
    static void setWindowButtons(const WindowButtonLayout &layout);

Q_SIGNALS:
    void changed();

private:
    Theme() = default;
    Appearance m_appearance = Appearance::Light;
    WindowButtonLayout m_windowButtons = WindowButtonLayout::standard();
};

// A colour given either outright or by palette role, resolved when painting so that it
// follows the appearance.
class Tint
{
public:
    enum class Role { Fixed, Primary, Secondary };

    Tint(const QColor &color) : m_color(color) {} // NOLINT: implicit on purpose
    static Tint primary() { return Tint(Role::Primary); }
    static Tint secondary() { return Tint(Role::Secondary); }

    QColor color(qreal opacity = 1.0) const;
    Role role() const { return m_role; }
    friend bool operator==(const Tint &, const Tint &) = default;

private:
    explicit Tint(Role role) : m_role(role) {}
    Role m_role = Role::Fixed;
    QColor m_color;
};

// A text role: size in logical pixels, weight and letter tracking.
struct TextStyle
{
    qreal size = 12.5;
    QFont::Weight weight = QFont::Normal;
    qreal tracking = 0.0;

    QFont font() const;
};

// The one spacing scale. Layouts name a step instead of writing a number.
namespace Space {
inline constexpr int hairline = 1;
inline constexpr int xxs = 2;
inline constexpr int xs = 3;
inline constexpr int s = 4;
inline constexpr int sm = 6;
inline constexpr int m = 8;
inline constexpr int ml = 10;
inline constexpr int l = 12;
inline constexpr int lx = 14;
inline constexpr int xl = 16;
inline constexpr int xxl = 18;
inline constexpr int xxxl = 20;
inline constexpr int page = 24;
inline constexpr int sheet = 28;
inline constexpr int hero = 32;
} // namespace Space

// The one type scale: the sizes every text role is drawn from (logical pixels).
namespace Type {
inline constexpr qreal micro = 8;
inline constexpr qreal mini = 8.5;
inline constexpr qreal tiny = 9;
inline constexpr qreal caption = 9.5;
inline constexpr qreal footnote = 10;
inline constexpr qreal small = 10.5;
inline constexpr qreal label = 11;
inline constexpr qreal callout = 11.5;
inline constexpr qreal control = 12;
inline constexpr qreal body = 12.5;
inline constexpr qreal bodyLarge = 13;
inline constexpr qreal lead = 13.5;
inline constexpr qreal heading = 14;
inline constexpr qreal title3 = 15;
inline constexpr qreal title3Large = 15.5;
inline constexpr qreal title2 = 17;
inline constexpr qreal title2Large = 18;
inline constexpr qreal title1 = 20;
inline constexpr qreal largeTitle = 21;
inline constexpr qreal display = 22;
inline constexpr qreal displayLarge = 25;
inline constexpr qreal hero = 32;

inline constexpr QFont::Weight regular = QFont::Normal;
inline constexpr QFont::Weight medium = QFont::Medium;
inline constexpr QFont::Weight semibold = QFont::DemiBold;
inline constexpr QFont::Weight bold = QFont::Bold;
} // namespace Type

// Durations of the interface, in milliseconds.
namespace Motion {
inline constexpr int press = 120;      // button press and row hover, ease-out
inline constexpr int tabSwitch = 180;  // space cross-fade, ease-in-out
inline constexpr int sheet = 220;      // sheet in and out
inline constexpr int sheetSwitch = 280; // pause between closing one sheet and opening another
inline constexpr int typingStep = 350;
} // namespace Motion

// The UI font (Inter) and the symbol font (Material Icons), loaded once at start.
namespace Fonts {
// Registers the font files with QFontDatabase; true when Inter could be loaded.
bool load();
QString uiFamily();
QString symbolFamily();
} // namespace Fonts
