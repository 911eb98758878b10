/*
 * Saves a run's log through QSaveFile, which writes to a temporary file that replaces `path` only
 * at commit().
 */
#include "agents/AgentLogFile.h"

#include <QSaveFile>

std::optional<QString> writeAgentLog(const QString &path, const QList<AgentRunEntry> &entries)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return QStringLiteral("Impossible d'enregistrer le journal : ") + file.errorString();
    file.write(agentLogText(entries).toUtf8());
    // A failed write() is caught here too: commit() then returns false and the old file stays.
    if (!file.commit())
        return QStringLiteral("Impossible d'enregistrer le journal : ") + file.errorString();
    return std::nullopt;
}
