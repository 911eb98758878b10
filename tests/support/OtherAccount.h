#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

// What another account of this computer can reach: the listening sockets (TCP and Unix) of
// given processes, read from /proc, each tried by a child of the test that has become the
// unprivileged account `nobody` (only a test run as root can become it).
namespace OtherAccount {

struct Listening
{
    enum class Kind { Tcp, Tcp6, Unix };
    Kind kind = Kind::Tcp;
    QByteArray address; // 4 or 16 bytes for TCP, in network order; the path for Unix ("@…": abstract)
    quint16 port = 0;
    qint64 pid = 0;

    QString text() const; // "pid 812 tcp 127.0.0.1:40211", "pid 812 unix /run/…/worker-812-1"
};

// Why the probe cannot run here (not root, no account `nobody`); empty when it can.
QString unavailable();
// The listening sockets that the processes `pids` hold, leaving out TCP ports in `publicPorts`
// (the pairing listener, which faces the network on purpose).
QList<Listening> listeningSockets(const QList<qint64> &pids, const QSet<quint16> &publicPorts = {});
// Those of `sockets` that `nobody` connects to, as text; the reason in `problem` when the probe
// itself could not run.
QStringList reachableByNobody(const QList<Listening> &sockets, QString *problem);
// What is wrong with `sockets` as another account sees them, empty when nothing is: a Unix
// socket that is not where it is listed (bound elsewhere and renamed, it would be tried in
// vain), a probe that could not run, or a socket `nobody` connects to.
QString exposure(const QList<Listening> &sockets);
// The live children of `parent` whose command line holds `needle` (NUL-separated arguments).
QList<qint64> children(qint64 parent, const QByteArray &needle = {});

} // namespace OtherAccount
