// The chat event stream: bytes cut into deliveries at places the input chooses, through the
// line parser and its chunk reader. Whatever the cuts, the fragments must be those of the
// same bytes delivered at once: a reply must not change with the network's timing.
#include "chat/ChunkReader.h"
#include "chat/SseParser.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte seeds the delivery sizes; the rest is the stream.
    const unsigned seed = data[0];
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    ChunkReader::readChunk(stream);

    SseParser whole;
    const QStringList expected = whole.feed(stream);

    SseParser pieces;
    QStringList fragments;
    qsizetype at = 0;
    unsigned step = seed;
    while (at < stream.size()) {
        step = step * 1103515245u + 12345u;
        const qsizetype length = qMin<qsizetype>(1 + (step >> 16) % 17, stream.size() - at);
        fragments += pieces.feed(stream.mid(at, length));
        at += length;
    }
    if (fragments.join(QString()) != expected.join(QString()) || pieces.isDone() != whole.isDone())
        std::abort();
    return 0;
}
