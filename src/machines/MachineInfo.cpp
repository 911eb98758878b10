/*
 * Moves a computer's device list between three forms: the worker's printed text, the JSON line
 * sent to the other computer, and the French text shown to the user. The worker's output is parsed
 * into devices, toLine writes them out, and fromLine checks and rebuilds them at the other end.
 * Writer and reader share the same limits on line length, name length and device count, so a
 * change to one must suit the other. The reader refuses a whole record rather than keep part of
 * it.
 */
#include "machines/MachineInfo.h"

#include "core/FileFormat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace {

constexpr qint64 mebibyte = 1024 * 1024;
constexpr qsizetype longestName = 200;
constexpr qsizetype mostDevices = 16;

// "64218" (MiB) in bytes; a figure too large to be one saturates instead of overflowing.
qint64 bytesOfMebibytes(const QString &digits)
{
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    // Capping the figure at 8796093022207 MiB before multiplying keeps the product within qint64.
    return ok ? std::min(value, std::numeric_limits<qint64>::max() / mebibyte) * mebibyte : 0;
}

} // namespace

QString MachineInfo::devicesText() const
{
    QStringList parts;
    for (const MachineDevice &device : devices) {
        // A description that only repeats the name is dropped, so "CPU" is not shown as "CPU
        // (CPU)".
        const QString what = device.description.isEmpty() || device.description == device.name
                                 ? device.name
                                 : QStringLiteral("%1 (%2)").arg(device.name, device.description);
        parts << QStringLiteral("%1 · %2 libres").arg(what, FileFormat::bytes(device.freeBytes));
    }
    return parts.join(QStringLiteral(" ; "));
}

QByteArray MachineInfo::toLine() const
{
    QJsonArray list;
    // fromLine refuses a record with more devices than this, so the extra ones are cut here.
    for (const MachineDevice &device : devices.mid(0, mostDevices)) {
        list.append(QJsonObject{{QStringLiteral("name"), device.name.left(longestName)},
                                {QStringLiteral("description"), device.description.left(longestName)},
                                {QStringLiteral("total"), device.totalBytes},
                                {QStringLiteral("free"), device.freeBytes}});
    }
    // Within the line's bound, however long the names: the last devices go first.
    for (;;) {
        // The size is measured on the finished line because JSON escapes and UTF-8 can make a name
        // of 200 characters take several times as many bytes. Each round drops one device, and an
        // empty list returns whatever its size, so the loop ends.
        const QJsonObject object{{QStringLiteral("name"), name.left(longestName)}, {QStringLiteral("devices"), list}};
        const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
        if (line.size() <= longestLine || list.isEmpty())
            return line;
        list.removeLast();
    }
}

std::optional<MachineInfo> MachineInfo::fromLine(QByteArrayView line)
{
    // Checked before parsing, so an oversized line costs no JSON work.
    if (line.size() > longestLine)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(line.trimmed().toByteArray());
    // Text that is not valid JSON gives a null document, which fails the first test.
    if (!document.isObject() || !document.object().value(QStringLiteral("devices")).isArray())
        return std::nullopt;
    const QJsonObject object = document.object();
    MachineInfo info;
    // Unlike a device's name, the computer's own name may be missing; it is then empty.
    info.name = object.value(QStringLiteral("name")).toString().left(longestName);
    for (const QJsonValue &value : object.value(QStringLiteral("devices")).toArray()) {
        const QJsonObject device = value.toObject();
        // A missing or non-numeric figure reads as 0 and is accepted; only a negative one refuses
        // the record.
        const qint64 total = device.value(QStringLiteral("total")).toInteger();
        const qint64 free = device.value(QStringLiteral("free")).toInteger();
        const QString deviceName = device.value(QStringLiteral("name")).toString().left(longestName);
        // An entry that is not an object has an empty name and is refused here. The count is
        // tested before adding, so 16 devices pass and a 17th refuses the whole line.
        if (deviceName.isEmpty() || total < 0 || free < 0 || info.devices.size() >= mostDevices)
            return std::nullopt;
        info.devices << MachineDevice{deviceName, device.value(QStringLiteral("description")).toString().left(longestName),
                                      total, free};
    }
    return info;
}

QList<MachineDevice> MachineInfo::devicesFromWorkerOutput(const QString &output)
{
    // "  CPU: AMD Ryzen 7 5800X 8-Core Processor (64218 MiB, 60000 MiB free)"
    static const QRegularExpression line(QStringLiteral(R"(^\s+([A-Za-z][\w-]*): (.*) \((\d+) MiB, (\d+) MiB free\)\s*$)"),
                                         QRegularExpression::MultilineOption);
    // Matching starts at this heading, so similar lines printed earlier are not taken for devices.
    const qsizetype start = output.indexOf(QLatin1String("Devices:"));
    if (start < 0)
        return {};
    QList<MachineDevice> devices;
    // The description is matched greedily up to the last memory figures, so its own parentheses
    // survive: "CPU: Foo (TM) (100 MiB, 50 MiB free)" gives "Foo (TM)". Devices keep the order in
    // which the worker lists them.
    QRegularExpressionMatchIterator matches = line.globalMatch(output, start);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        devices << MachineDevice{match.captured(1), match.captured(2).trimmed(), bytesOfMebibytes(match.captured(3)),
                                 bytesOfMebibytes(match.captured(4))};
    }
    return devices;
}
