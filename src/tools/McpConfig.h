#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// One MCP server as mcp.json describes it, in the "mcpServers" notation other applications use
// (so that what a server's README gives can be pasted as it is): a command started with its
// arguments, environment and folder (stdio), or an address (Streamable HTTP) with headers.
struct McpServerConfig
{
    QString name;
    QString command;
    QStringList args;
    QMap<QString, QString> env;
    QString cwd;
    QUrl url;
    QMap<QString, QString> headers;
    bool disabled = false;

    bool isHttp() const { return !url.isEmpty(); }
    // The command line as it will run, each argument quoted where the shell would need it:
    // what the screen shows before the user adds the server.
    QString commandLine() const;
    QJsonObject toJson() const;

    friend bool operator==(const McpServerConfig &, const McpServerConfig &) = default;
};

namespace McpConfig {

struct Parsed
{
    QList<McpServerConfig> servers;
    // In French, one per server that was left out, or for the whole text.
    QStringList problems;
};

// Names a server may have: letters, digits, "-", "_" and ".", up to 64 (they prefix its tools'
// names, "NAME/tool", in the agents' records).
bool validName(const QString &name);

// {"mcpServers": {NAME: {...}, ...}}, or the servers' object alone, or one server's
// {"command": ...} / {"url": ...} as READMEs often give it (then named `fallbackName`).
Parsed parse(const QByteArray &json, const QString &fallbackName = {});
QByteArray serialize(const QList<McpServerConfig> &servers);

} // namespace McpConfig
