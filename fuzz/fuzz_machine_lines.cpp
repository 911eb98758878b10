// The first lines two computers exchange over the link: the hello, then the sharing end's line
// about itself (name and devices), read as the bytes arrive. The input's first byte chooses
// where the bytes are cut into deliveries; the verdict (complete or not, hello ours or not, the
// machine described) must be that of the same bytes delivered at once, and what is accepted
// must survive being written again. Also the worker's start-up output the devices come from.
#include "machines/MachineInfo.h"
#include "machines/MachineLink.h"

#include <QIODevice>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes that arrive in pieces, as on a socket: what has come so far can be read.
class Arrivals : public QIODevice
{
public:
    Arrivals() { open(QIODevice::ReadOnly); }
    void arrive(QByteArrayView bytes) { m_pending.append(bytes); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_pending.size() + QIODevice::bytesAvailable(); }
    bool canReadLine() const override { return m_pending.contains('\n') || QIODevice::canReadLine(); }

protected:
    qint64 readData(char *data, qint64 most) override
    {
        const qint64 count = qMin<qint64>(most, m_pending.size());
        std::memcpy(data, m_pending.constData(), size_t(count));
        m_pending.remove(0, count);
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_pending;
};

struct Verdict
{
    bool complete = false;
    std::optional<bool> helloMatches;
    std::optional<MachineInfo> info;

    friend bool operator==(const Verdict &, const Verdict &) = default;
};

Verdict greet(QByteArrayView stream, const QByteArray &hello, unsigned seed)
{
    Arrivals socket;
    MachineLink::Greeting greeting;
    Verdict verdict;
    qsizetype at = 0;
    unsigned step = seed;
    do {
        qsizetype length = stream.size() - at;
        if (seed != 0) {
            step = step * 1103515245u + 12345u;
            length = qMin<qsizetype>(1 + (step >> 16) % 300, length);
        }
        socket.arrive(stream.sliced(at, length));
        at += length;
        verdict.complete = greeting.read(&socket, hello);
    } while (!verdict.complete && at < stream.size());
    verdict.helloMatches = greeting.helloMatches;
    verdict.info = greeting.info;
    return verdict;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QByteArray hello = MachineLink::hello("1.0");

    const Verdict whole = greet(stream, hello, 0);
    if (greet(stream, hello, data[0] | 1u) != whole)
        std::abort();
    if (whole.info) {
        if (whole.helloMatches != true)
            std::abort();
        // Written again, within the line's bound, and read back as the same machine (the last
        // devices may be left out to keep the line short, never changed).
        const QByteArray line = whole.info->toLine();
        const std::optional<MachineInfo> again = MachineInfo::fromLine(line);
        if (line.size() > MachineInfo::longestLine || !again || again->name != whole.info->name
            || again->devices != whole.info->devices.mid(0, again->devices.size()))
            std::abort();
        whole.info->devicesText();
    }

    for (const MachineDevice &device : MachineInfo::devicesFromWorkerOutput(QString::fromUtf8(stream))) {
        if (device.name.isEmpty() || device.totalBytes < 0 || device.freeBytes < 0)
            std::abort();
    }
    return 0;
}
