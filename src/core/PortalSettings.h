#pragma once

#include <QDBusConnection>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

class QObject;

// The desktop's preferences as xdg-desktop-portal publishes them through its Settings
// interface on the session bus (org.freedesktop.appearance, org.gnome.desktop.*…). A value
// is missing without a bus, without a portal, or when the portal does not know the setting.
namespace PortalSettings {

extern const QString service;
extern const QString path;
extern const QString interface;

// Waits at most `timeoutMs` for the answer.
std::optional<QVariant> read(const QDBusConnection &bus, const QString &group, const QString &key, int timeoutMs);
// Answers later, on `context`'s thread, at most `timeoutMs` from now; never if `context` is gone.
void read(const QDBusConnection &bus, const QString &group, const QString &key, int timeoutMs, QObject *context,
          std::function<void(std::optional<QVariant>)> answer);

// Older portals wrap a value in one more variant than they should.
QVariant unwrap(QVariant value);

} // namespace PortalSettings
