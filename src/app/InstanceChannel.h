#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// The line between a running Nimbrel and one started after it on the same data directory:
// the running one listens on a local socket named from that directory, the later one asks it
// to come to the front and quits.
class InstanceChannel : public QObject
{
    Q_OBJECT
public:
    // A name unique to the data directory, short enough for a socket path.
    static QString nameFor(const QString &supportDirectory);

    explicit InstanceChannel(const QString &name, QObject *parent = nullptr);
    // Starts listening. Only the holder of the data directory's lock calls this: a socket left
    // by a crashed instance is removed first.
    bool listen();
    // Asks the instance listening on `name` to raise its window; false when none answers.
    static bool askToRaise(const QString &name, int timeoutMs = 2000);

Q_SIGNALS:
    void raiseRequested();

private:
    void readFrom(class QLocalSocket *socket);

    QString m_name;
    QLocalServer *m_server;
};
