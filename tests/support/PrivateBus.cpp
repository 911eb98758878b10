/*
 * Runs a dbus-daemon as a child process and opens named connections to it. start() has to succeed
 * first: connect() uses the address it reads, and disconnectAll() asks the bus through the watcher
 * connection it opens. Between calls, m_connections gathers what to close and m_owned the service
 * names to wait for.
 */
#include "PrivateBus.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <utility>

namespace {

// Asks the bus who owns what; it owns nothing itself and stays open for the whole test.
const QString watcherName = QStringLiteral("private-bus-watcher");

} // namespace

PrivateBus::~PrivateBus()
{
    // QtDBus keeps a named connection open until it is disconnected by name, even when no
    // QDBusConnection object is left.
    for (const QString &name : std::as_const(m_connections))
        QDBusConnection::disconnectFromBus(name);
    QDBusConnection::disconnectFromBus(watcherName);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }
}

bool PrivateBus::start(QString *why)
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
        *why = QStringLiteral("dbus-daemon is not installed");
        return false;
    }
    // --nofork keeps the daemon this QProcess's own child, so the destructor can end it.
    m_daemon.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!m_daemon.waitForStarted() || !QTest::qWaitFor([this] { return m_daemon.canReadLine(); }, 30000)) {
        *why = QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString();
        return false;
    }
    m_address = QString::fromUtf8(m_daemon.readLine().trimmed());
    if (m_address.isEmpty() || !QDBusConnection::connectToBus(m_address, watcherName).isConnected()) {
        *why = QStringLiteral("dbus-daemon gave no address that answers");
        return false;
    }
    return true;
}

QDBusConnection PrivateBus::connect(const QString &purpose)
{
    // The counter is not reset, so "client" gives "client-1" and later "client-2"; connectToBus()
    // with a name in use would return the existing connection.
    m_connections << QStringLiteral("%1-%2").arg(purpose).arg(++m_opened);
    return QDBusConnection::connectToBus(m_address, m_connections.last());
}

bool PrivateBus::own(QDBusConnection connection, const QString &name)
{
    // Noted even if registration fails, so disconnectAll() then waits for whoever holds the name.
    m_owned << name;
    return connection.registerService(name);
}

bool PrivateBus::disconnectAll()
{
    for (const QString &name : std::as_const(m_connections))
        QDBusConnection::disconnectFromBus(name);
    m_connections.clear();
    QDBusConnectionInterface *bus = QDBusConnection(watcherName).interface();
    const QStringList owned = std::exchange(m_owned, {});
    return QTest::qWaitFor(
        [&] {
            return std::none_of(owned.cbegin(), owned.cend(), [bus](const QString &name) {
                const QDBusReply<bool> taken = bus->isServiceRegistered(name);
                // A failed query counts as still owned, so a bus that stops answering ends in
                // false after 30 seconds.
                return !taken.isValid() || taken.value();
            });
        },
        30000);
}
