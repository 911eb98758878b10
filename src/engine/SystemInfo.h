#pragma once

#include <QByteArray>
#include <QString>

// The few facts about the machine the engine needs.
namespace SystemInfo {

// Physical cores: the distinct thread-sibling sets of the online CPUs under
// <root>/sys/devices/system/cpu, which every Linux architecture publishes; else the distinct
// (physical id, core id) pairs of <root>/proc/cpuinfo (x86 prints them, arm64 does not);
// else `onlineProcessors`. The root is "/" outside tests.
int physicalCores(const QString &root, int onlineProcessors);
int physicalCores();
int physicalCoresFromCpuInfo(const QByteArray &cpuinfo);
int activeProcessors();
// Processors the kernel has online (sysconf), at least 1.
int onlineProcessors();
qint64 physicalMemoryBytes();
// Memory the system can give without swapping (MemAvailable of /proc/meminfo); 0 when unknown.
qint64 availableMemoryBytes();
qint64 availableMemoryFromMemInfo(const QByteArray &meminfo);
// The kernel's machine name (uname -m), such as "x86_64" or "aarch64".
QString machineName();

// Threads for llama-server: physical cores capped at 8; without them half the active
// processors, between 1 and 8.
int serverThreadCount(int physicalCores, int activeProcessors);

} // namespace SystemInfo
