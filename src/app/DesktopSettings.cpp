/*
 * Keeps the desktop's colour scheme and button layout up to date from the settings portal. The
 * first reads in `start` and the later D-Bus signals both end in `take`, which picks out the two
 * known keys, stores a value and emits a signal only when it differs from the stored one.
 */
#include "app/DesktopSettings.h"

#include "core/PortalSettings.h"

#include <utility>

namespace {

const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString windowGroup = QStringLiteral("org.gnome.desktop.wm.preferences");
const QString buttonLayoutKey = QStringLiteral("button-layout");

} // namespace

DesktopSettings::DesktopSettings(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
}

void DesktopSettings::start(int timeoutMs)
{
    if (!m_bus.isConnected())
        return;
    // Subscribed before the reads, so a change made between the two is not missed. The match is by
    // text: the slot's name and argument types must stay as written here.
    m_bus.connect(PortalSettings::service, PortalSettings::path, PortalSettings::interface,
                  QStringLiteral("SettingChanged"), this, SLOT(settingChanged(QString, QString, QDBusVariant)));
    for (const auto &[group, key] : {std::pair{appearanceGroup, colorSchemeKey}, std::pair{windowGroup, buttonLayoutKey}}) {
        // A read that gives nothing leaves the member as it was, and the other setting is still
        // tried.
        if (const std::optional<QVariant> value = PortalSettings::read(m_bus, group, key, timeoutMs))
            take(group, key, *value);
    }
}

void DesktopSettings::settingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    take(group, key, PortalSettings::unwrap(value.variant()));
}

void DesktopSettings::take(const QString &group, const QString &key, const QVariant &value)
{
    if (group == appearanceGroup && key == colorSchemeKey) {
        bool ok = false;
        const uint scheme = value.toUInt(&ok);
        // A value that is not a number counts as no preference, like a scheme other than 1 or 2.
        const std::optional<Appearance> appearance = ok ? appearanceFromScheme(scheme) : std::nullopt;
        // Compares optionals, so going from dark to no preference is a change and is announced.
        if (appearance != m_appearance) {
            m_appearance = appearance;
            Q_EMIT appearanceChanged();
        }
    } else if (group == windowGroup && key == buttonLayoutKey) {
        const QString layout = value.toString();
        if (layout != m_buttonLayout) {
            m_buttonLayout = layout;
            Q_EMIT buttonLayoutChanged();
        }
    }
}

std::optional<Appearance> DesktopSettings::appearanceFromScheme(uint scheme)
{
    switch (scheme) {
    case 1:
        return Appearance::Dark;
    case 2:
        return Appearance::Light;
    default:
        return std::nullopt;
    }
}

Appearance DesktopSettings::chooseAppearance(const QString &snapshotAppearance, std::optional<Appearance> desktop,
                                             Appearance fallback)
{
    // Any text other than exactly "dark" forces light, whatever the desktop says.
    if (!snapshotAppearance.isEmpty())
        return snapshotAppearance == QLatin1String("dark") ? Appearance::Dark : Appearance::Light;
    return desktop.value_or(fallback);
}
