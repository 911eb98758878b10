#pragma once

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QThread>

#include <memory>

// Watches the serving processes (not device listings: their command line has "--port") that
// are live children of the test process, through /proc, on a thread of its own and as often
// as it can; keeps the highest count seen. Exited children waiting to be reaped do not count.
// With a `needle`, only command lines that contain it count.
class ServerCensus
{
public:
    explicit ServerCensus(const QByteArray &needle = {})
        : m_thread(QThread::create([this, needle] {
            while (!m_stop.loadRelaxed()) {
                m_most.storeRelaxed(qMax(m_most.loadRelaxed(), int(liveServers(needle).size())));
                QThread::usleep(500);
            }
        }))
    {
        m_thread->start();
    }
    ~ServerCensus() { finish(); }

    // Stops watching; the highest number of servers alive at once.
    int finish()
    {
        m_stop.storeRelaxed(1);
        m_thread->wait();
        return m_most.loadRelaxed();
    }

    // The live serving children, with their NUL-separated command lines.
    static QMap<qint64, QByteArray> liveServers(const QByteArray &needle = {})
    {
        QMap<qint64, QByteArray> servers;
        const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
        for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            if (!pid.front().isDigit())
                continue;
            const QByteArray stat = read(QStringLiteral("/proc/%1/stat").arg(pid));
            const qsizetype close = stat.lastIndexOf(')');
            if (close < 0)
                continue;
            const QByteArrayList fields = stat.mid(close + 2).split(' '); // state, ppid, ...
            if (fields.size() < 2 || fields.at(1) != self || fields.at(0) == "Z" || fields.at(0) == "X")
                continue;
            const QByteArray cmdline = read(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (cmdline.contains(QByteArray("\0--port\0", 8)) && cmdline.contains(needle))
                servers.insert(pid.toLongLong(), cmdline);
        }
        return servers;
    }

private:
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QAtomicInt m_stop;
    QAtomicInt m_most;
    std::unique_ptr<QThread> m_thread;
};
