#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QString>

#include <csignal>

// Processes found by a marker in their command line, for tests about what a command leaves
// running: `sleep <marker>` runs as long as any sleep and names itself uniquely.
namespace MarkedProcesses {

// A sleep duration no other process uses: "4000." and random digits (about an hour).
inline QString newMarker()
{
    return QStringLiteral("4000.%1").arg(QRandomGenerator::global()->bounded(100000000, 999999999));
}

// The live processes (not zombies) whose command line holds `marker`.
inline QList<qint64> find(const QString &marker)
{
    QList<qint64> found;
    const QByteArray needle = marker.toUtf8();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!cmdline.open(QIODevice::ReadOnly) || !cmdline.readAll().contains(needle))
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QByteArray state = line.mid(line.lastIndexOf(')') + 2, 1);
        if (state != "Z" && state != "X")
            found << pid;
    }
    return found;
}

// Kills whatever carries the marker when it goes out of scope, whatever the test's outcome.
class Cleanup
{
public:
    explicit Cleanup(QStringList markers = {}) : m_markers(std::move(markers)) {}
    ~Cleanup()
    {
        for (const QString &marker : m_markers) {
            for (const qint64 pid : find(marker))
                ::kill(pid_t(pid), SIGKILL);
        }
    }
    void add(const QString &marker) { m_markers << marker; }
    Cleanup(const Cleanup &) = delete;
    Cleanup &operator=(const Cleanup &) = delete;

private:
    QStringList m_markers;
};

} // namespace MarkedProcesses
