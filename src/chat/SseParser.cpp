#include "chat/SseParser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    const QJsonValue choices = document.object().value(QLatin1String("choices"));
    const QJsonValue first = choices.toArray().at(0);
    if (!first.isObject())
        return;
    const QJsonValue deltaValue = first.toObject().value(QLatin1String("delta"));
    if (!deltaValue.isObject())
        return;
    const QJsonObject delta = deltaValue.toObject();

    const QJsonValue content = delta.value(QLatin1String("content"));
    if (content.isString() && !content.toString().isEmpty()) {
        if (m_sawReasoning && !m_sawContent)
            out << QStringLiteral("\n\nRéponse :\n");
        m_sawContent = true;
        out << content.toString();
        return;
    }
    QJsonValue reasoning = delta.value(QLatin1String("reasoning_content"));
    if (!reasoning.isString())
        reasoning = delta.value(QLatin1String("reasoning"));
    if (reasoning.isString() && !reasoning.toString().isEmpty()) {
        if (!m_sawReasoning) {
            m_sawReasoning = true;
            out << QStringLiteral("Réflexion :\n");
        }
        out << reasoning.toString();
    }
}
