#include "engine/SystemInfo.h"

#include <QFile>
#include <QSet>
#include <QThread>

#include <sys/utsname.h>
#include <unistd.h>

namespace SystemInfo {

int physicalCoresFromCpuInfo(const QByteArray &cpuinfo)
{
    QSet<QByteArray> cores;
    QByteArray physicalId;
    QByteArray coreId;
    bool sawProcessor = false;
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
    flush();
    return int(cores.size());
}

int physicalCores()
{
    QFile file(QStringLiteral("/proc/cpuinfo"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return physicalCoresFromCpuInfo(file.readAll());
}

int activeProcessors()
{
    return qMax(1, QThread::idealThreadCount());
}

qint64 physicalMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? qint64(pages) * qint64(pageSize) : 0;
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
    if (physical >= 1)
        return qMin(physical, 8);
    return qBound(1, active / 2, 8);
}

} // namespace SystemInfo
