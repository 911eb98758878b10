#include "chat/SseParser.h"

#include "chat/ChunkReader.h"

#include <QUtf8StringView>

namespace {

QByteArrayView trimSpacesAndTabs(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

} // namespace

QStringList SseParser::feed(QByteArrayView bytes)
{
    QStringList out;
    if (m_done || m_lineTooLong)
        return out;
    // Only the new bytes are searched for line feeds: what is already buffered holds none.
    // Complete lines are handled in place and the buffer is compacted once per delivery, so
    // a long line arriving in small pieces, or many lines in one piece, cost linear time.
    const qsizetype searchFrom = m_buffer.size();
    m_buffer.append(bytes);
    const QByteArrayView buffer(m_buffer);
    qsizetype lineStart = 0;
    for (qsizetype newline = buffer.indexOf('\n', searchFrom); newline >= 0 && !m_done;
         newline = buffer.indexOf('\n', lineStart)) {
        QByteArrayView line = buffer.sliced(lineStart, newline - lineStart);
        lineStart = newline + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.size() > maxLineBytes) {
            m_lineTooLong = true;
            break;
        }
        if (QUtf8StringView(line).isValidUtf8())
            handleLine(line, out);
    }
    const QByteArrayView pending = buffer.sliced(lineStart);
    if (!m_done && pending.size() - (pending.endsWith('\r') ? 1 : 0) > maxLineBytes)
        m_lineTooLong = true;
    if (m_done || m_lineTooLong)
        m_buffer = QByteArray();
    else
        m_buffer.remove(0, lineStart);
    return out;
}

void SseParser::handleLine(QByteArrayView line, QStringList &out)
{
    if (!line.startsWith("data:"))
        return;
    const QByteArrayView payload = trimSpacesAndTabs(line.sliced(5));
    if (payload == "[DONE]") {
        m_done = true;
        return;
    }
    const ChunkReader::Chunk chunk = ChunkReader::readChunk(payload);
    if (chunk.timings)
        m_timings = chunk.timings;
    if (chunk.finishReason)
        m_finishReason = chunk.finishReason;
    const std::optional<ChunkDelta> &delta = chunk.delta;
    if (!delta)
        return;

    if (delta->content && !delta->content->isEmpty()) {
        if (m_sawReasoning && !m_sawContent)
            out << QStringLiteral("\n\nRéponse :\n");
        m_sawContent = true;
        out << *delta->content;
        return;
    }
    const std::optional<QString> &reasoning = delta->reasoningContent ? delta->reasoningContent : delta->reasoning;
    if (reasoning && !reasoning->isEmpty()) {
        if (!m_sawReasoning) {
            m_sawReasoning = true;
            out << QStringLiteral("Réflexion :\n");
        }
        out << *reasoning;
    }
}
