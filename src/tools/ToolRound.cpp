/*
 * Prepares tools for a model and reads its calls back. openAiTools() offers each tool under the
 * name modelName() gives it, and prepare() finds the tool again by computing the same name, so
 * both must be given the same list. forModel() and the fixed sentences then supply what the model
 * reads in answer.
 */
#include "tools/ToolRound.h"

#include "agents/CommandCharacters.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace ToolRound {

QString modelName(const McpTool &tool)
{
    static const QRegularExpression outside(QStringLiteral("[^A-Za-z0-9_-]"));
    // Server "my files" with tool "read.text" becomes "my_files__read_text".
    QString name = tool.server + QStringLiteral("__") + tool.name;
    name.replace(outside, QStringLiteral("_"));
    return name.left(64);
}

QByteArray openAiTools(const QList<McpTool> &tools)
{
    if (tools.isEmpty())
        return {};
    const auto text = [](const QString &value) {
        // A JSON string, escaped by Qt's writer: ["…"] without its brackets.
        const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        // For the value a, the array is ["a"], 5 bytes long; the 3 from index 1 are "a" with its
        // quotes.
        return array.mid(1, array.size() - 2);
    };
    QByteArrayList functions;
    for (const McpTool &tool : tools) {
        // Built as text because QJsonObject sorts its keys, which would lose the order of
        // properties in schemaText.
        QByteArray function = "{\"type\":\"function\",\"function\":{\"name\":" + text(modelName(tool));
        const QString description = tool.description.isEmpty() ? tool.title : tool.description;
        if (!description.isEmpty())
            function += ",\"description\":" + text(description.left(2000));
        const QByteArray schema = tool.schemaText.isEmpty() ? QJsonDocument(tool.inputSchema).toJson(QJsonDocument::Compact)
                                                            : tool.schemaText;
        function += ",\"parameters\":" + schema + "}}";
        functions << function;
    }
    return '[' + functions.join(',') + ']';
}

PreparedCall prepare(const ChatToolCall &call, const QList<McpTool> &tools)
{
    PreparedCall prepared;
    prepared.call = call;
    for (const McpTool &tool : tools) {
        if (modelName(tool) == call.name)
            prepared.tool = tool;
    }
    // No arguments at all counts as an empty object, so a tool that takes none can still be
    // called.
    const QString raw = call.arguments.trimmed().isEmpty() ? QStringLiteral("{}") : call.arguments;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(raw.toUtf8(), &error);
    // Filled in before the checks, so a refused call can be shown too; text that is not a JSON
    // object appears as the model wrote it.
    prepared.shownArguments = CommandCharacters::writtenOut(
        document.isObject() ? QString::fromUtf8(document.toJson(QJsonDocument::Indented)).trimmed() : raw);
    if (!prepared.tool) {
        prepared.refusal = QStringLiteral("Outil inconnu : « %1 » ne fait pas partie des outils proposés.")
                               .arg(CommandCharacters::writtenOut(call.name.left(100)));
    } else if (!document.isObject()) {
        prepared.refusal = QStringLiteral("Arguments illisibles : ce n'est pas un objet JSON (%1).").arg(error.errorString());
    } else if (const std::optional<char32_t> forbidden = CommandCharacters::forbiddenCharacter(raw)) {
        prepared.refusal = QStringLiteral("Appel refusé : caractères invisibles ou de contrôle (%1).")
                               .arg(CommandCharacters::codePointName(*forbidden));
    } else {
        // Set only when nothing was refused: an empty object here may also mean a refusal, so
        // `refusal` must be looked at first.
        prepared.arguments = document.object();
    }
    return prepared;
}

QString forModel(const McpToolResult &result)
{
    QString text = result.reached() ? result.text() : QStringLiteral("Échec de l'appel : ") + result.failure;
    if (result.reached() && result.isError)
        text = QStringLiteral("L'outil a signalé une erreur : ") + text;
    // A result of 20000 characters keeps its first 16000; the notice comes on top and tells the
    // model that the rest is missing.
    if (text.size() > maxResultCharacters)
        text = text.left(maxResultCharacters) + QStringLiteral("\n[… résultat coupé]");
    return text;
}

QString skipped()
{
    return QStringLiteral("L'utilisateur a choisi de ne pas exécuter cet appel.");
}

QString refusedByPermission()
{
    return QStringLiteral("L'utilisateur n'autorise jamais cet outil.");
}

QString answerNow()
{
    return QStringLiteral("Tu as utilisé tous les appels d'outils permis pour cette question : réponds maintenant avec ce que "
                          "tu sais, sans appeler d'outil.");
}

} // namespace ToolRound
