#include "engine/SleepInhibitor.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

namespace {

const QString screenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString screenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

QDBusMessage screenSaverCall(const QString &method)
{
    return QDBusMessage::createMethodCall(screenSaverService, screenSaverPath, screenSaverService, method);
}

} // namespace

SleepInhibitor::SleepInhibitor(const QString &reason, QObject *parent)
    : QObject(parent)
{
    QPointer<SleepInhibitor> self(this);

    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected()) {
        QDBusMessage call = screenSaverCall(QStringLiteral("Inhibit"));
        call << QStringLiteral("Nimbrel") << reason;
        auto *watcher = new QDBusPendingCallWatcher(session.asyncCall(call), nullptr);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [self, watcher] {
            watcher->deleteLater();
            QDBusPendingReply<uint> reply = *watcher;
            if (reply.isError())
                return;
            if (self) {
                self->m_screenSaverCookie = reply.value();
                self->m_hasCookie = true;
            } else {
                QDBusMessage release = screenSaverCall(QStringLiteral("UnInhibit"));
                release << reply.value();
                QDBusConnection::sessionBus().asyncCall(release);
            }
        });
    }

    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
        call << QStringLiteral("sleep:idle") << QStringLiteral("Nimbrel") << reason << QStringLiteral("block");
        auto *watcher = new QDBusPendingCallWatcher(system.asyncCall(call), nullptr);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [self, watcher] {
            watcher->deleteLater();
            QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
            // Without an owner the descriptor closes with the reply: the lock is released.
            if (!reply.isError() && self)
                self->m_sleepLock = reply.value();
        });
    }
}

SleepInhibitor::~SleepInhibitor()
{
    if (m_hasCookie) {
        QDBusMessage release = screenSaverCall(QStringLiteral("UnInhibit"));
        release << m_screenSaverCookie;
        QDBusConnection::sessionBus().asyncCall(release);
    }
    // m_sleepLock closes its descriptor here, which ends logind's block.
}
