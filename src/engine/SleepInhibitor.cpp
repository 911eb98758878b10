/*
 * Asks the desktop to stay awake for as long as the object lives. The constructor tries the portal
 * first; if the session bus is missing or the portal answers with an error, it turns to the screen
 * saver service and logind together. Every request is asynchronous, so an answer can come after
 * the object is gone: the handlers then give back what was granted. The destructor releases
 * whatever had been recorded by then.
 */
#include "engine/SleepInhibitor.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

namespace {

// Serves as both the service name and the interface name in screenSaverCall.
const QString screenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString screenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

QDBusMessage screenSaverCall(const QString &method)
{
    return QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService, method);
}

// The portal keeps the inhibition as long as its request object exists; Close on that object ends
// it.
QDBusMessage closePortalRequest(const QDBusObjectPath &request)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"), request.path(),
                                          QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Close"));
}

// Calls `onReply` with the finished watcher once `call` is answered.
template<typename Handler>
void whenAnswered(QDBusConnection &bus, const QDBusMessage &call, Handler onReply)
{
    // The watcher has no parent, so it outlives the inhibitor and the handler still runs for a
    // late answer.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), nullptr);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, onReply] {
        // deleteLater waits for the event loop, so the watcher is still valid for onReply on the
        // next line.
        watcher->deleteLater();
        onReply(*watcher);
    });
}

} // namespace

SleepInhibitor::SleepInhibitor(const QString &reason, const QDBusConnection &session, const QDBusConnection &system,
                               QObject *parent)
    : QObject(parent)
    , m_reason(reason)
    , m_session(session)
    , m_system(system)
{
    // Without a session bus neither the portal nor the screen saver can be reached, but logind on
    // the system bus still can.
    if (!m_session.isConnected()) {
        inhibitThroughScreenSaverAndLogind();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
    call << QString() << portalFlags << QVariantMap{{QStringLiteral("reason"), reason}};
    QPointer<SleepInhibitor> self(this);
    // A copy of the connection, because the handler may need it to close the request when
    // m_session no longer exists.
    QDBusConnection bus = m_session;
    whenAnswered(m_session, call, [self, bus](QDBusPendingCallWatcher &watcher) {
        QDBusPendingReply<QDBusObjectPath> reply = watcher;
        if (reply.isError()) {
            // No portal, or one without the Inhibit interface.
            if (self)
                self->inhibitThroughScreenSaverAndLogind();
            return;
        }
        // If the inhibitor died before the answer, its destructor had no request path to close, so
        // the request is closed here.
        if (self)
            self->m_portalRequest = reply.value();
        else
            bus.asyncCall(closePortalRequest(reply.value()));
    });
}

// The two requests are independent: either may fail without stopping the other, and a failure is
// not reported.
void SleepInhibitor::inhibitThroughScreenSaverAndLogind()
{
    QPointer<SleepInhibitor> self(this);
    if (m_session.isConnected()) {
        QDBusMessage call = screenSaverCall(QStringLiteral("Inhibit"));
        call << QStringLiteral("Nimbrel") << m_reason;
        QDBusConnection bus = m_session;
        whenAnswered(m_session, call, [self, bus](QDBusPendingCallWatcher &watcher) {
            QDBusPendingReply<uint> reply = watcher;
            if (reply.isError())
                return;
            if (self) {
                self->m_screenSaverCookie = reply.value();
                // A separate flag, because the cookie's value alone does not tell whether one was
                // received.
                self->m_hasCookie = true;
            } else {
                QDBusMessage release = screenSaverCall(QStringLiteral("UnInhibit"));
                release << reply.value();
                bus.asyncCall(release);
            }
        });
    }

    if (m_system.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
        // "block" holds the idle action off for as long as the returned descriptor stays open,
        // unlike logind's "delay" mode.
        call << QStringLiteral("idle") << QStringLiteral("Nimbrel") << m_reason << QStringLiteral("block");
        whenAnswered(m_system, call, [self](QDBusPendingCallWatcher &watcher) {
            QDBusPendingReply<QDBusUnixFileDescriptor> reply = watcher;
            // Without an owner the descriptor closes with the reply: the lock is released.
            if (!reply.isError() && self)
                self->m_idleLock = reply.value();
        });
    }
}

SleepInhibitor::~SleepInhibitor()
{
    // An empty path means that no portal request was recorded: it was refused, never made, or is
    // still unanswered, in which case the reply handler closes it.
    if (!m_portalRequest.path().isEmpty())
        m_session.asyncCall(closePortalRequest(m_portalRequest));
    if (m_hasCookie) {
        QDBusMessage release = screenSaverCall(QStringLiteral("UnInhibit"));
        release << m_screenSaverCookie;
        m_session.asyncCall(release);
    }
    // m_idleLock closes its descriptor here, which ends logind's block.
}
