#include "chat/SseParser.h"

#include "chat/ChunkReader.h"

#include <QUtf8StringView>

namespace {

QByteArray trimSpacesAndTabs(QByteArray text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && (text.at(start) == ' ' || text.at(start) == '\t'))
        ++start;
    while (end > start && (text.at(end - 1) == ' ' || text.at(end - 1) == '\t'))
        --end;
    return text.mid(start, end - start);
}

} // namespace

QStringList SseParser::feed(const QByteArray &bytes)
{
    QStringList out;
    if (m_done)
        return out;
    m_buffer += bytes;
    qsizetype newline;
    while (!m_done && (newline = m_buffer.indexOf('\n')) >= 0) {
        QByteArray line = m_buffer.left(newline);
        m_buffer.remove(0, newline + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        if (QUtf8StringView(line).isValidUtf8())
            handleLine(line, out);
    }
    return out;
}

void SseParser::handleLine(const QByteArray &line, QStringList &out)
{
    if (!line.startsWith("data:"))
        return;
    const QByteArray payload = trimSpacesAndTabs(line.mid(5));
    if (payload == "[DONE]") {
        m_done = true;
        m_buffer.clear();
        return;
    }
    const std::optional<ChunkDelta> delta = ChunkReader::read(payload);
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
