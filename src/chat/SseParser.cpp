#include "chat/SseParser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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

// A line, or the start of one, longer than a line may be; a CR before its LF does not count.
bool SseParser::tooLong(qsizetype size, bool endsWithCR)
{
    return size - (endsWithCR ? 1 : 0) > maxLineBytes;
}

QStringList SseParser::feed(QByteArrayView bytes)
{
    QStringList out;
    if (m_done || m_lineTooLong)
        return out;
    // Lines are handled where they lie, in the new bytes; only the start of an unfinished line
    // is kept, and never more of it than a line may hold, so a server that sends one endless
    // line costs the limit at most, however much it sends. Only the new bytes are searched for
    // line feeds, so a long line arriving in small pieces, or many lines in one piece, cost
    // linear time.
    qsizetype lineStart = 0;
    if (!m_buffer.isEmpty()) {
        const qsizetype newline = bytes.indexOf('\n');
        const QByteArrayView rest = newline < 0 ? bytes : bytes.first(newline);
        const bool endsWithCR = rest.isEmpty() ? m_buffer.endsWith('\r') : rest.endsWith('\r');
        if (tooLong(m_buffer.size() + rest.size(), endsWithCR)) {
            refuseLine();
            return out;
        }
        m_buffer.append(rest);
        if (newline < 0)
            return out;
        handleLine(QByteArrayView(m_buffer), out);
        m_buffer.clear();
        lineStart = newline + 1;
    }
    for (qsizetype newline = bytes.indexOf('\n', lineStart); newline >= 0 && !m_done;
         newline = bytes.indexOf('\n', lineStart)) {
        const QByteArrayView line = bytes.sliced(lineStart, newline - lineStart);
        lineStart = newline + 1;
        if (tooLong(line.size(), line.endsWith('\r'))) {
            refuseLine();
            return out;
        }
        handleLine(line, out);
    }
    if (m_done) {
        m_buffer = QByteArray();
        return out;
    }
    const QByteArrayView pending = bytes.sliced(lineStart);
    if (tooLong(pending.size(), pending.endsWith('\r')))
        refuseLine();
    else
        m_buffer = pending.toByteArray();
    return out;
}

void SseParser::refuseLine()
{
    m_lineTooLong = true;
    m_buffer = QByteArray();
}

void SseParser::handleLine(QByteArrayView line, QStringList &out)
{
    if (line.endsWith('\r'))
        line.chop(1);
    if (!line.startsWith("data:") || !QUtf8StringView(line).isValidUtf8())
        return;
    const QByteArrayView payload = trimSpacesAndTabs(line.sliced(5));
    if (payload == "[DONE]") {
        m_done = true;
        return;
    }
    // Tool calls are rare next to the answer's text: only their chunks are decoded whole.
    if (QByteArrayView(payload).contains("\"tool_calls\""))
        readToolCalls(payload);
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

void SseParser::readToolCalls(QByteArrayView payload)
{
    const QJsonObject chunk = QJsonDocument::fromJson(payload.toByteArray()).object();
    const QJsonObject choice = chunk.value(QStringLiteral("choices")).toArray().first().toObject();
    // Streamed, the calls come in pieces under "delta"; whole, under "message".
    const QJsonObject delta = choice.contains(QStringLiteral("delta")) ? choice.value(QStringLiteral("delta")).toObject()
                                                                       : choice.value(QStringLiteral("message")).toObject();
    const QJsonArray calls = delta.value(QStringLiteral("tool_calls")).toArray();
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const QJsonObject piece = calls[i].toObject();
        const qsizetype index = piece.value(QStringLiteral("index")).toInteger(i);
        if (index < 0 || index >= maxToolCalls)
            continue;
        while (m_toolCalls.size() <= index)
            m_toolCalls.append(ChatToolCall());
        ChatToolCall &call = m_toolCalls[index];
        if (const QString id = piece.value(QStringLiteral("id")).toString(); !id.isEmpty())
            call.id = id;
        const QJsonObject function = piece.value(QStringLiteral("function")).toObject();
        call.name += function.value(QStringLiteral("name")).toString().left(256 - call.name.size());
        const QString arguments = function.value(QStringLiteral("arguments")).toString();
        if (call.arguments.size() + arguments.size() <= maxToolArguments)
            call.arguments += arguments;
    }
}
