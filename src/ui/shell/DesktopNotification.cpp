/*
 * Sends one notification to the desktop over D-Bus and returns without waiting for the outcome.
 */
#include "ui/shell/DesktopNotification.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

namespace DesktopNotification {

void post(const QString &summary, const QString &body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // The C++ types of the arguments form the D-Bus signature, so the id must stay unsigned (0u
    // replaces nothing) and the timeout a plain int.
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("Notify"));
    // app name, replaces id, icon, summary, body, actions, hints, timeout (-1: the server's)
    call << QStringLiteral("Nimbrel") << 0u << QStringLiteral("nimbrel") << summary << body << QStringList()
         << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("nimbrel")}} << -1;
    // The pending reply is dropped, so an error from the server goes unnoticed here.
    bus.asyncCall(call);
}

} // namespace DesktopNotification
