#pragma once

#include "ui/kit/Theme.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

#include <optional>

// The desktop's own look, read from the xdg-desktop-portal Settings interface on the session
// bus: the colour scheme (org.freedesktop.appearance color-scheme) and the window controls'
// layout (org.gnome.desktop.wm.preferences button-layout). Both are read once at start and
// followed live through SettingChanged. Without a bus or a portal both stay unknown and the
// caller keeps its own rule.
class DesktopSettings : public QObject
{
    Q_OBJECT
public:
    explicit DesktopSettings(const QDBusConnection &bus, QObject *parent = nullptr);

    // Reads both settings, waiting at most `timeoutMs` for each answer, and listens for changes.
    void start(int timeoutMs = 1000);

    // Dark or light when the desktop states a preference; none when it states none.
    std::optional<Appearance> appearance() const { return m_appearance; }
    // The desktop's "leading:trailing" text; empty when unknown.
    QString buttonLayout() const { return m_buttonLayout; }

    // The portal's color-scheme value: 1 prefers dark, 2 prefers light, anything else no preference.
    static std::optional<Appearance> appearanceFromScheme(uint scheme);
    // The rule the application follows: a snapshot's forced appearance first, then the desktop's
    // preference, then `fallback`.
    static Appearance chooseAppearance(const QString &snapshotAppearance, std::optional<Appearance> desktop,
                                       Appearance fallback);

Q_SIGNALS:
    void appearanceChanged();
    void buttonLayoutChanged();

private Q_SLOTS:
    void settingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void take(const QString &group, const QString &key, const QVariant &value);

    QDBusConnection m_bus;
    std::optional<Appearance> m_appearance;
    QString m_buttonLayout;
};
