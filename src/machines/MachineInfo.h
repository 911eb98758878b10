#pragma once

#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

// One device a sharing computer's worker computes on, as its worker lists it at start:
// "CPU: AMD Ryzen 7 5800X (64218 MiB, 60000 MiB free)".
struct MachineDevice
{
    QString name;        // "CPU", "Vulkan0"
    QString description; // "AMD Ryzen 7 5800X"
    qint64 totalBytes = 0;
    qint64 freeBytes = 0;

    friend bool operator==(const MachineDevice &, const MachineDevice &) = default;
};

// What a sharing computer says of itself right after the hello, on one line: its name and its
// devices with their memory. The using computer shows it and splits a model by it.
struct MachineInfo
{
    QString name; // as the sharing computer calls itself (its host name unless told otherwise)
    QList<MachineDevice> devices;

    // "CPU (AMD Ryzen 7 5800X) · 60 Go libres", one device after the other.
    QString devicesText() const;

    // One JSON line, at most `longestLine` bytes with its "\n" (the last devices are left out
    // when their names would make it longer).
    QByteArray toLine() const;
    // No value when the line is not such a record.
    static std::optional<MachineInfo> fromLine(QByteArrayView line);
    static constexpr qsizetype longestLine = 4096;

    // The "Devices:" part of the worker's start-up output.
    static QList<MachineDevice> devicesFromWorkerOutput(const QString &output);

    friend bool operator==(const MachineInfo &, const MachineInfo &) = default;
};
