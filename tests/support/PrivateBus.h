#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QStringList>

// A dbus-daemon of the test's own, and named connections to it that a case closes together.
// Closing is not instant for the daemon: it lets go of a connection's names only once it has
// read the hang-up, which on a busy machine can come after the next case already asks for the
// same names (or calls the old owner). So closing waits until the bus says they are free.
class PrivateBus
{
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Starts the daemon; false when dbus-daemon is not installed or does not start, with why.
    bool start(QString *why);
    QDBusConnection connect(const QString &purpose);
    // Has `connection` own `name` (one of the connections opened here).
    bool own(QDBusConnection connection, const QString &name);
    // Closes every connection opened since the last call, then waits until no one owns the
    // names they owned; false if one is still owned after a generous while.
    bool disconnectAll();

private:
    QProcess m_daemon;
    QString m_address;
    int m_opened = 0;
    QStringList m_connections;
    QStringList m_owned;
};
