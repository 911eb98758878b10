#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTcpServer>

#include <algorithm>
#include <vector>

// Small helpers shared by the benchmarks: peak resident memory, and child servers whose
// first output line announces that they listen.
namespace Bench {

// The middle value (the upper one of an even count), 0 for none.
inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// A loopback port free right now.
inline int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A "Vm…:" line of /proc/self/status, in bytes.
inline qint64 statusBytes(const QByteArray &key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return 0;
}

// VmHWM of this process, in bytes.
inline qint64 peakResidentBytes()
{
    return statusBytes("VmHWM:");
}

// VmRSS of this process, in bytes.
inline qint64 residentBytes()
{
    return statusBytes("VmRSS:");
}

// Bytes this process has read through read(2) and friends, sockets included (rchar).
inline qint64 bytesRead()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return 0;
}

inline double mebibytes(qint64 bytes)
{
    return double(bytes) / (1024.0 * 1024.0);
}

// Runs curl with `arguments` and returns the wall time in seconds, -1 on failure.
inline double timeCurl(const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    curl.start(QStringLiteral("curl"), arguments);
    if (!curl.waitForFinished(600000) || curl.exitCode() != 0)
        return -1.0;
    const double seconds = clock.nsecsElapsed() / 1e9;
    if (output)
        *output = curl.readAllStandardOutput();
    return seconds;
}

} // namespace Bench
