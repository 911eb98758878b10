/*
 * Gives a run's log as bare texts or as the dated plain text that writeAgentLog saves.
 */
#include "agents/AgentRun.h"

QStringList AgentRun::lines() const
{
    QStringList texts;
    texts.reserve(entries.size());
    for (const AgentRunEntry &entry : entries)
        texts << entry.text;
    return texts;
}

QString agentLogText(const QList<AgentRunEntry> &entries)
{
    // Ten spaces, the width of "HH:mm:ss" and the two spaces after it, so the detail lines up
    // under the entry's text.
    static const QString indent = QStringLiteral("          ");
    QString text;
    for (const AgentRunEntry &entry : entries) {
        text += entry.date.toLocalTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + entry.text + u'\n';
        if (!entry.detail.isEmpty()) {
            const QStringList lines = entry.detail.split(u'\n');
            for (const QString &line : lines)
                text += indent + line + u'\n';
        }
    }
    return text;
}
