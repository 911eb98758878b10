/*
 * Derives the data paths from one per-user root, which support() takes from Qt's generic data
 * location. Each function keeps its result in a local static, so the first call settles the path
 * for the life of the process, and a later change to the environment has no effect.
 */
#include "core/AppPaths.h"

#include <QDir>
#include <QStandardPaths>

namespace AppPaths {

QString support()
{
    static const QString path = QDir(QStandardPaths::writableLocation(
                                          QStandardPaths::GenericDataLocation))
                                    .filePath(QStringLiteral("Nimbrel"));
    return path;
}

QString modelsDir()
{
    static const QString path = QDir(support()).filePath(QStringLiteral("Models"));
    return path;
}

QString engineDir()
{
    static const QString path = QDir(support()).filePath(QStringLiteral("Engine"));
    return path;
}

QString registryURL()
{
    static const QString path = QDir(support()).filePath(QStringLiteral("models.json"));
    return path;
}

QString skillsURL()
{
    static const QString path = QDir(support()).filePath(QStringLiteral("skills.json"));
    return path;
}

QString agentsURL()
{
    static const QString path = QDir(support()).filePath(QStringLiteral("agents.json"));
    return path;
}

QString mcpURL()
{
    static const QString path = QDir(support()).filePath(QStringLiteral("mcp.json"));
    return path;
}

QString mcpLogsDir()
{
    // Two levels below support() and not among the directories ensure() creates.
    static const QString path = QDir(support()).filePath(QStringLiteral("Logs/MCP"));
    return path;
}

QString serverLogURL()
{
    static const QString path = QDir(support()).filePath(QStringLiteral("server.log"));
    return path;
}

QString settingsFile()
{
    static const QString path = QDir(support()).filePath(QStringLiteral("settings.ini"));
    return path;
}

void ensure()
{
    // mkpath also succeeds on a directory that already exists, so this may run again at any time.
    for (const QString &dir : {support(), modelsDir(), engineDir()})
        QDir().mkpath(dir);
}

} // namespace AppPaths
