/*
 * Gathers processor and memory figures from sysfs, procfs and system calls, and derives a thread
 * count from them. The core count goes through its sources in order, a result of 0 meaning
 * "unknown, try the next". Parsing is kept apart from reading, so the parsers work on whatever
 * bytes they are handed. No figure is cached: a new call reads the machine again.
 */
#include "engine/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <sys/utsname.h>
#include <unistd.h>

namespace SystemInfo {

// Works block by block, a blank line ending each processor's block. Two hyperthreads that both
// print physical id 0 and core id 1 give the key "0/1" twice, which the set counts once. The
// result is 0 when no block has a core id.
int physicalCoresFromCpuInfo(const QByteArray &cpuinfo)
{
    QSet<QByteArray> cores;
    QByteArray physicalId;
    QByteArray coreId;
    bool sawProcessor = false;
    // Clearing all three values keeps one processor's ids from leaking into the next block that
    // lacks them.
    auto flush = [&] {
        if (sawProcessor && !coreId.isEmpty())
            cores.insert(physicalId + '/' + coreId);
        physicalId.clear();
        coreId.clear();
        sawProcessor = false;
    };
    for (const QByteArray &rawLine : cpuinfo.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.isEmpty()) {
            flush();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray key = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (key == "processor")
            sawProcessor = true;
        else if (key == "physical id")
            physicalId = value;
        else if (key == "core id")
            coreId = value;
    }
    // The last block may end without a blank line; if it had one, the values are already cleared
    // and this adds nothing.
    flush();
    return int(cores.size());
}

namespace {

QByteArray readTrimmed(const QString &path)
{
    // A file that cannot be opened and an empty one give the same result, which callers take as
    // "not there".
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

// Distinct thread-sibling lists ("0-1", "0,4", "3") of the online CPUs; 0 without sysfs.
int coresFromTopology(const QDir &cpus)
{
    // Leaves out neighbours such as "cpufreq" and "cpuidle", which are not processors.
    static const QRegularExpression cpuName(QStringLiteral("^cpu[0-9]+$"));
    QSet<QByteArray> cores;
    for (const QString &name : cpus.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!cpuName.match(name).hasMatch())
            continue;
        const QDir cpu(cpus.filePath(name));
        // cpu0 often has no "online" file: it cannot be taken offline.
        if (readTrimmed(cpu.filePath(QStringLiteral("online"))) == "0")
            continue;
        // Every thread of a core reads the same list: cpu0 and cpu4 both giving "0,4" add one
        // entry. The second name is the one newer kernels use for the same list.
        QByteArray siblings = readTrimmed(cpu.filePath(QStringLiteral("topology/thread_siblings_list")));
        if (siblings.isEmpty())
            siblings = readTrimmed(cpu.filePath(QStringLiteral("topology/core_cpus_list")));
        if (!siblings.isEmpty())
            cores.insert(siblings);
    }
    return int(cores.size());
}

} // namespace

int physicalCores(const QString &root, int online)
{
    const QDir base(root);
    // The paths below have no leading slash: QDir::filePath returns an absolute path unchanged,
    // which would bypass the root.
    if (const int cores = coresFromTopology(QDir(base.filePath(QStringLiteral("sys/devices/system/cpu")))))
        return cores;
    QFile cpuinfo(base.filePath(QStringLiteral("proc/cpuinfo")));
    if (cpuinfo.open(QIODevice::ReadOnly)) {
        if (const int cores = physicalCoresFromCpuInfo(cpuinfo.readAll()))
            return cores;
    }
    return online;
}

int physicalCores()
{
    return physicalCores(QStringLiteral("/"), onlineProcessors());
}

int onlineProcessors()
{
    // sysconf returns -1 on failure, which becomes 1 here.
    return int(qMax(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

int activeProcessors()
{
    return qMax(1, QThread::idealThreadCount());
}

qint64 physicalMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // Widened before multiplying, since the product can exceed a 32-bit long. 0 stands for
    // unknown.
    return pages > 0 && pageSize > 0 ? qint64(pages) * qint64(pageSize) : 0;
}

qint64 availableMemoryFromMemInfo(const QByteArray &meminfo)
{
    // "MemAvailable:   12345678 kB"
    for (const QByteArray &line : meminfo.split('\n')) {
        if (!line.startsWith("MemAvailable:"))
            continue;
        // 13 is the length of "MemAvailable:". The example above splits into "12345678" and "kB",
        // and gives 12345678 * 1024 = 12641974272 bytes.
        const QList<QByteArray> fields = line.mid(13).simplified().split(' ');
        bool ok = false;
        const qint64 kibibytes = fields.value(0).toLongLong(&ok);
        return ok && kibibytes > 0 ? kibibytes * 1024 : 0;
    }
    return 0;
}

qint64 availableMemoryBytes()
{
    QFile file(QStringLiteral("/proc/meminfo"));
    return file.open(QIODevice::ReadOnly) ? availableMemoryFromMemInfo(file.readAll()) : 0;
}

QString machineName()
{
    utsname name{};
    if (uname(&name) != 0)
        return {};
    return QString::fromLatin1(name.machine);
}

int serverThreadCount(int physical, int active)
{
    // 12 cores give 8 threads. With 0 cores the line below decides: 6 active processors give 3,
    // and a single one gives 0, raised to 1.
    if (physical >= 1)
        return qMin(physical, 8);
    return qBound(1, active / 2, 8);
}

} // namespace SystemInfo
