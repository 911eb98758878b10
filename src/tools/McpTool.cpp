/*
 * Turns a server's JSON into tools and tool results, and a result back into plain text. Parsing is
 * lenient: a missing or mistyped field becomes an empty value, and only a tool without a name is
 * turned down. McpToolResult::fromJson() sorts content items by kind, and text() later writes each
 * kind in its own way, in the order the server gave them.
 */
#include "tools/McpTool.h"

#include <QJsonArray>
#include <QJsonDocument>

std::optional<McpTool> McpTool::fromJson(const QString &server, const QJsonObject &object)
{
    const QString name = object.value(QStringLiteral("name")).toString();
    if (name.isEmpty())
        return std::nullopt;
    // schemaText is not filled here, as the parsed object no longer has the server's order of
    // properties; while it is empty, ToolRound::openAiTools() writes out inputSchema instead.
    McpTool tool;
    tool.server = server;
    tool.name = name;
    tool.title = object.value(QStringLiteral("title")).toString();
    tool.description = object.value(QStringLiteral("description")).toString();
    tool.inputSchema = object.value(QStringLiteral("inputSchema")).toObject();
    // A tool with no schema gets {"type":"object"}, so that what is offered to a model still
    // describes an object.
    if (tool.inputSchema.isEmpty())
        tool.inputSchema = QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}};
    return tool;
}

McpToolResult McpToolResult::fromJson(const QJsonObject &result)
{
    McpToolResult parsed;
    parsed.isError = result.value(QStringLiteral("isError")).toBool(false);
    parsed.structured = result.value(QStringLiteral("structuredContent"));
    for (const QJsonValue &value : result.value(QStringLiteral("content")).toArray()) {
        const QJsonObject item = value.toObject();
        const QString type = item.value(QStringLiteral("type")).toString();
        McpContent content;
        if (type == QLatin1String("text")) {
            content.kind = McpContent::Kind::Text;
            content.text = item.value(QStringLiteral("text")).toString();
        } else if (type == QLatin1String("image") || type == QLatin1String("audio")) {
            content.kind = type == QLatin1String("image") ? McpContent::Kind::Image : McpContent::Kind::Audio;
            content.mimeType = item.value(QStringLiteral("mimeType")).toString();
            // Decoded at once, so the sizes text() shows are those of the real bytes: the four
            // characters "AAAA" count as 3.
            content.data = QByteArray::fromBase64(item.value(QStringLiteral("data")).toString().toLatin1());
        } else if (type == QLatin1String("resource_link")) {
            content.kind = McpContent::Kind::ResourceLink;
            content.uri = item.value(QStringLiteral("uri")).toString();
            content.text = item.value(QStringLiteral("name")).toString();
            content.mimeType = item.value(QStringLiteral("mimeType")).toString();
        } else if (type == QLatin1String("resource")) {
            const QJsonObject resource = item.value(QStringLiteral("resource")).toObject();
            content.kind = McpContent::Kind::Resource;
            content.uri = resource.value(QStringLiteral("uri")).toString();
            content.text = resource.value(QStringLiteral("text")).toString();
            content.mimeType = resource.value(QStringLiteral("mimeType")).toString();
        } else {
            // The kind stays Other and the unknown type's name is kept as text, which lets text()
            // show "[contenu video]" for a type "video" rather than drop the item.
            content.text = type;
        }
        parsed.content << content;
    }
    return parsed;
}

QString McpToolResult::text() const
{
    // A call that did not happen has no contents to show; the reason stands in for them.
    if (!reached())
        return failure;
    QStringList parts;
    // The range is the member `content`: it is evaluated before the loop variable of the same name
    // comes into scope.
    for (const McpContent &content : content) {
        switch (content.kind) {
        case McpContent::Kind::Text:
            parts << content.text;
            break;
        case McpContent::Kind::Image:
            parts << QStringLiteral("[image %1, %2 octets]").arg(content.mimeType).arg(content.data.size());
            break;
        case McpContent::Kind::Audio:
            parts << QStringLiteral("[audio %1, %2 octets]").arg(content.mimeType).arg(content.data.size());
            break;
        case McpContent::Kind::ResourceLink:
            parts << QStringLiteral("[lien : %1 %2]").arg(content.text, content.uri).trimmed();
            break;
        case McpContent::Kind::Resource:
            // A resource that came without text is named by its address.
            parts << (content.text.isEmpty() ? QStringLiteral("[ressource : %1]").arg(content.uri) : content.text);
            break;
        case McpContent::Kind::Other:
            parts << QStringLiteral("[contenu %1]").arg(content.text);
            break;
        }
    }
    // Structured content alone still says something.
    if (parts.isEmpty() && !structured.isUndefined() && !structured.isNull())
        parts << QString::fromUtf8(QJsonDocument(structured.toObject()).toJson(QJsonDocument::Compact));
    return parts.join(QLatin1Char('\n'));
}
