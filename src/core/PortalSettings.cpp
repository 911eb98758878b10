/*
 * Reads one desktop setting over D-Bus, either blocking or through a callback. Both forms send the
 * message built by readCall() and pass the reply through valueOf(), so a timeout, an error reply
 * and an empty reply all come out as no value.
 */
#include "core/PortalSettings.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace PortalSettings {

const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString interface = QStringLiteral("org.freedesktop.portal.Settings");

namespace {

QDBusMessage readCall(const QString &group, const QString &key)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Read"));
    call << group << key;
    return call;
}

// A D-Bus error, a timeout included, arrives as a message of another type than ReplyMessage.
std::optional<QVariant> valueOf(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return unwrap(reply.arguments().constFirst());
}

} // namespace

std::optional<QVariant> read(const QDBusConnection &bus, const QString &group, const QString &key, int timeoutMs)
{
    if (!bus.isConnected())
        return std::nullopt;
    return valueOf(QDBusConnection(bus).call(readCall(group, key), QDBus::Block, timeoutMs));
}

void read(const QDBusConnection &bus, const QString &group, const QString &key, int timeoutMs, QObject *context,
          std::function<void(std::optional<QVariant>)> answer)
{
    if (!bus.isConnected()) {
        // Queued, so that the callback runs after read() has returned, as it does when a bus is
        // there.
        QMetaObject::invokeMethod(context, [answer] { answer(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    // The watcher is a child of context, and context also guards the connection: destroying it
    // drops the pending answer.
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection(bus).asyncCall(readCall(group, key), timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, answer] {
        // The watcher is still emitting its signal here, so it is deleted later, from the event
        // loop.
        watcher->deleteLater();
        answer(valueOf(watcher->reply()));
    });
}

QVariant unwrap(QVariant value)
{
    // Loops because the nesting depth varies; a value that is not wrapped passes through
    // unchanged.
    while (value.userType() == qMetaTypeId<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    return value;
}

} // namespace PortalSettings
