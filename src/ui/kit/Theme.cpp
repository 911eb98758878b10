/*
 * Holds the colours, fonts and window button layout that widgets read, with a single Theme
 * instance and two static font family names as shared state. setAppearance() stores light or dark,
 * rebuilds the Qt palette for standard widgets and then emits changed(). A Tint looks its role up
 * at each call, so a stored one follows a switch, whereas a colour already taken from it does not.
 * Fonts::load() replaces the default family names, so it has to run before the fonts that should
 * use them are built.
 */
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QPalette>
#include <QScreen>

namespace NimbrelTheme {

QColor indigo()
{
    static const QColor color = QColor::fromRgbF(0.37f, 0.35f, 0.89f);
    return color;
}

QColor violet()
{
    static const QColor color = QColor::fromRgbF(0.58f, 0.37f, 0.96f);
    return color;
}

QColor blue()
{
    static const QColor color = QColor::fromRgbF(0.22f, 0.52f, 0.96f);
    return color;
}

QColor mint()
{
    static const QColor color = QColor::fromRgbF(0.16f, 0.74f, 0.62f);
    return color;
}

QColor amber()
{
    static const QColor color = QColor::fromRgbF(0.95f, 0.63f, 0.22f);
    return color;
}

QColor coral()
{
    static const QColor color = QColor::fromRgbF(0.94f, 0.36f, 0.42f);
    return color;
}

QLinearGradient brand(const QRectF &rect)
{
    // The end points are the rectangle's own corners, so a gradient fits only the rectangle it was
    // made for.
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0.0, indigo());
    gradient.setColorAt(1.0, violet());
    return gradient;
}

QLinearGradient brandSoft(const QRectF &rect)
{
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0.0, withAlpha(indigo(), 0.20));
    gradient.setColorAt(1.0, withAlpha(violet(), 0.12));
    return gradient;
}

} // namespace NimbrelTheme

QColor withAlpha(QColor color, qreal opacity)
{
    // The opacity multiplies the colour's own alpha instead of replacing it: 0.5 with an opacity
    // of 0.4 gives 0.2.
    color.setAlphaF(float(qBound(0.0, color.alphaF() * opacity, 1.0)));
    return color;
}

QColor mix(const QColor &from, const QColor &to, qreal t)
{
    // A t of 0 gives the first colour and 1 the second; it is not clamped here. A red of 0.2 mixed
    // towards 0.6 at 0.25 becomes 0.3. Alpha is blended in the same way.
    const auto lerp = [t](float a, float b) { return a + (b - a) * float(t); };
    return QColor::fromRgbF(lerp(from.redF(), to.redF()), lerp(from.greenF(), to.greenF()),
                            lerp(from.blueF(), to.blueF()), lerp(from.alphaF(), to.alphaF()));
}

const Palette &Palette::light()
{
    // The values are positional, so the light and dark palettes must list them in the same order.
    static const Palette palette{
        Appearance::Light,
        QColor(0xF4, 0xF4, 0xF7),
        QColor(0xFF, 0xFF, 0xFF),
        QColor(0xE6, 0xE6, 0xEC),
        QColor(0x1D, 0x1D, 0x22),
        QColor(0x6C, 0x6C, 0x75),
        QColor(0x9E, 0x9E, 0xA6),
    };
    return palette;
}

const Palette &Palette::darkPalette()
{
    static const Palette palette{
        Appearance::Dark,
        QColor(0x19, 0x19, 0x1E),
        QColor(0x27, 0x27, 0x2E),
        QColor(0x10, 0x10, 0x14),
        QColor(0xF3, 0xF3, 0xF6),
        QColor(0x9C, 0x9C, 0xA6),
        QColor(0x6A, 0x6A, 0x73),
    };
    return palette;
}

Theme &Theme::instance()
{
    static Theme theme;
    return theme;
}

const Palette &Theme::palette()
{
    // The result refers to one of two constant palettes. A reference kept across setAppearance()
    // still shows the old one, so callers fetch it again when they paint.
    return appearance() == Appearance::Dark ? Palette::darkPalette() : Palette::light();
}

Appearance Theme::appearance()
{
    return instance().m_appearance;
}

Appearance Theme::systemAppearance()
{
    // A theme name ending in ":dark" settles the question; any other value falls through to the
    // palette test.
    if (qEnvironmentVariable("GTK_THEME").endsWith(QLatin1String(":dark"), Qt::CaseInsensitive))
        return Appearance::Dark;
    // setAppearance() replaces this application palette, so the desktop's own colour has to be
    // read before that call.
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() < 128 ? Appearance::Dark : Appearance::Light;
}

const WindowButtonLayout &Theme::windowButtons()
{
    return instance().m_windowButtons;
}

void Theme::setWindowButtons(const WindowButtonLayout &layout)
{
    Theme &theme = instance();
    // An unchanged layout emits nothing, which spares the listeners needless work.
    if (theme.m_windowButtons == layout)
        return;
    theme.m_windowButtons = layout;
    Q_EMIT theme.changed();
}

WindowButtonLayout WindowButtonLayout::standard()
{
    return {{}, {WindowButton::Minimize, WindowButton::Maximize, WindowButton::Close}};
}

WindowButtonLayout WindowButtonLayout::parse(const QString &text)
{
    static const QHash<QString, WindowButton> names{
        {QStringLiteral("minimize"), WindowButton::Minimize},
        {QStringLiteral("maximize"), WindowButton::Maximize},
        {QStringLiteral("close"), WindowButton::Close},
    };
    WindowButtonLayout layout;
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    // Without a colon the whole text is the leading side. "menu:minimize,close" leaves the leading
    // side empty, since "menu" is not a known name, and puts two buttons on the trailing side.
    const QString sides[2] = {text.left(colon < 0 ? text.size() : colon), colon < 0 ? QString() : text.mid(colon + 1)};
    QList<WindowButton> *lists[2] = {&layout.leading, &layout.trailing};
    for (int side = 0; side < 2; ++side) {
        for (const QString &name : sides[side].split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const auto found = names.constFind(name.trimmed());
            // Unknown names are skipped, and the first mention of a button wins across both sides:
            // "close:close,minimize" gives close on the leading side and minimize alone on the
            // trailing side.
            if (found != names.constEnd() && !layout.leading.contains(*found) && !layout.trailing.contains(*found))
                lists[side]->append(*found);
        }
    }
    // A frameless window without any control would leave the user no way to close it.
    return layout.leading.isEmpty() && layout.trailing.isEmpty() ? standard() : layout;
}

void Theme::setAppearance(Appearance appearance)
{
    Theme &theme = instance();
    // Stored before palette() is called, because palette() chooses by this field.
    theme.m_appearance = appearance;
    const Palette &colours = palette();

    // Standard widgets (text fields, menus, tooltips, scroll bars) read these roles.
    QPalette qt;
    const QColor accent = NimbrelTheme::indigo();
    qt.setColor(QPalette::Window, colours.window);
    qt.setColor(QPalette::WindowText, colours.primary);
    qt.setColor(QPalette::Base, colours.controlBackground);
    qt.setColor(QPalette::AlternateBase, colours.underPageBackground);
    qt.setColor(QPalette::Text, colours.primary);
    qt.setColor(QPalette::PlaceholderText, colours.placeholder);
    qt.setColor(QPalette::Button, colours.controlBackground);
    qt.setColor(QPalette::ButtonText, colours.primary);
    qt.setColor(QPalette::BrightText, Qt::white);
    qt.setColor(QPalette::ToolTipBase, colours.dark() ? QColor(0x2E, 0x2E, 0x35) : QColor(0xFF, 0xFF, 0xFF));
    qt.setColor(QPalette::ToolTipText, colours.primary);
    // The highlight is translucent because selected text keeps the primary colour and must stay
    // readable on it.
    qt.setColor(QPalette::Highlight, withAlpha(accent, colours.dark() ? 0.55 : 0.30));
    qt.setColor(QPalette::HighlightedText, colours.primary);
    qt.setColor(QPalette::Link, accent);
    qt.setColor(QPalette::Light, withAlpha(colours.primary, 0.10));
    qt.setColor(QPalette::Midlight, withAlpha(colours.primary, 0.08));
    qt.setColor(QPalette::Mid, withAlpha(colours.primary, 0.20));
    qt.setColor(QPalette::Dark, withAlpha(colours.primary, 0.30));
    qt.setColor(QPalette::Shadow, QColor(0, 0, 0, 60));
    // Setting a role without a group writes all groups, so the disabled colours must come after
    // the general ones or they would be overwritten.
    qt.setColor(QPalette::Disabled, QPalette::Text, withAlpha(colours.primary, 0.4));
    qt.setColor(QPalette::Disabled, QPalette::WindowText, withAlpha(colours.primary, 0.4));
    qt.setColor(QPalette::Disabled, QPalette::ButtonText, withAlpha(colours.primary, 0.4));
    // Only a QApplication takes the widget palette. Without one, the appearance is still stored
    // and announced.
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        QApplication::setPalette(qt);
    // Emitted last, so that slots already read the new colours and palette.
    Q_EMIT theme.changed();
}

QColor Tint::color(qreal opacity) const
{
    // The two named roles are looked up in the current palette at each call; a fixed tint uses its
    // own stored colour in both appearances.
    switch (m_role) {
    case Role::Primary:
        return withAlpha(Theme::palette().primary, opacity);
    case Role::Secondary:
        return withAlpha(Theme::palette().secondary, opacity);
    case Role::Fixed:
        break;
    }
    return withAlpha(m_color, opacity);
}

namespace {

// Design sizes are logical pixels; QFont takes points, converted at the screen's logical DPI.
qreal pointsPerPixel()
{
    // Computed once, so the first call fixes the factor for the whole run and should come after
    // the application object exists. Without a screen, or with an unusable DPI, 96 is assumed: 72
    // / 96 is 0.75, and 14 pixels become 10.5 points.
    static const qreal factor = [] {
        const QScreen *screen = QGuiApplication::primaryScreen();
        const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
        return 72.0 / (dpi > 0 ? dpi : 96.0);
    }();
    return factor;
}

QString &uiFamilyName()
{
    // Returned by reference so that Fonts::load() can replace the default with the family name the
    // font file reports.
    static QString family = QStringLiteral("Inter");
    return family;
}

QString &symbolFamilyName()
{
    static QString family = QStringLiteral("Material Icons");
    return family;
}

QString firstFamily(int id)
{
    // addApplicationFont() returns -1 on failure, which ends here as an empty name.
    const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.first();
}

} // namespace

QFont TextStyle::font() const
{
    QFont font(Fonts::uiFamily());
    font.setPointSizeF(size * pointsPerPixel());
    font.setWeight(weight);
    font.setHintingPreference(QFont::PreferVerticalHinting);
    // Zero leaves the font's own spacing untouched.
    if (tracking != 0.0)
        font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return font;
}

namespace Fonts {

bool load()
{
    // The files are registered on the first call only; later calls return the same result.
    static const bool loaded = [] {
        const QStringList interDirs{QStringLiteral("/usr/share/fonts/opentype/inter"),
                                    QStringLiteral("/usr/local/share/fonts/opentype/inter")};
        const QStringList interFiles{QStringLiteral("Inter-Regular.otf"), QStringLiteral("Inter-Medium.otf"),
                                     QStringLiteral("Inter-SemiBold.otf"), QStringLiteral("Inter-Bold.otf")};
        bool inter = false;
        for (const QString &dir : interDirs) {
            for (const QString &file : interFiles) {
                // The loop goes on after the first success so that the other weights are
                // registered too, but only the first family found becomes the interface font.
                const QString family = firstFamily(QFontDatabase::addApplicationFont(QDir(dir).filePath(file)));
                if (!family.isEmpty() && !inter) {
                    uiFamilyName() = family;
                    inter = true;
                }
            }
            // The second directory is tried only when the first gave no usable file.
            if (inter)
                break;
        }
        const QStringList symbolFiles{
            QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"),
            QStringLiteral("/usr/local/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf")};
        for (const QString &file : symbolFiles) {
            const QString family = firstFamily(QFontDatabase::addApplicationFont(file));
            if (!family.isEmpty()) {
                symbolFamilyName() = family;
                break;
            }
        }
        // The result covers the text font alone; a missing symbol font leaves its default name in
        // place and is not reported.
        return inter;
    }();
    return loaded;
}

QString uiFamily()
{
    return uiFamilyName();
}

QString symbolFamily()
{
    return symbolFamilyName();
}

} // namespace Fonts
