#pragma once

#include <QByteArray>
#include <QString>

// The few facts about the machine the engine needs.
namespace SystemInfo {

// Distinct (physical id, core id) pairs of /proc/cpuinfo; 0 when they cannot be read.
int physicalCores();
int physicalCoresFromCpuInfo(const QByteArray &cpuinfo);
int activeProcessors();
qint64 physicalMemoryBytes();
// The kernel's machine name (uname -m), such as "x86_64" or "aarch64".
QString machineName();

// Threads for llama-server: physical cores capped at 8; without them half the active
// processors, between 1 and 8.
int serverThreadCount(int physicalCores, int activeProcessors);

} // namespace SystemInfo
