#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

// A tool an MCP server offers, as tools/list describes it.
struct McpTool
{
    QString server;
    QString name;
    QString title;
    QString description;
    QJsonObject inputSchema;
    // The same as the server wrote it (its properties in their order); empty when unknown.
    QByteArray schemaText;

    // "server/tool", as agents.json names the tools an agent may call.
    QString qualifiedName() const { return server + QLatin1Char('/') + name; }
    // One entry of tools/list; none when it has no name.
    static std::optional<McpTool> fromJson(const QString &server, const QJsonObject &object);

    friend bool operator==(const McpTool &, const McpTool &) = default;
};

// One piece of what a tool answered.
struct McpContent
{
    enum class Kind { Text, Image, Audio, ResourceLink, Resource, Other };
    Kind kind = Kind::Other;
    QString text;     // text; a resource's text; a link's name
    QString mimeType; // image, audio, resource
    QByteArray data;  // image and audio, decoded
    QString uri;      // resource link and resource
};

// What a tools/call came back with: the tool's contents (isError when the tool itself says it
// failed), or why the call did not happen at all (`failure`, in French: timeout, cancelled,
// connection lost, the server's JSON-RPC error).
struct McpToolResult
{
    QList<McpContent> content;
    QJsonValue structured;
    bool isError = false;
    QString failure;
    bool cancelled = false;

    bool reached() const { return failure.isEmpty(); }
    // The contents as text, for the model: text as it is, the others named.
    QString text() const;
    static McpToolResult fromJson(const QJsonObject &result);
};
