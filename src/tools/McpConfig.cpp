/*
 * Converts between JSON text describing tool servers and McpServerConfig values, and renders a
 * configuration as one displayable line. parse() first reduces the accepted shapes of text to one
 * object of name to entry, then hands each entry to readServer(), which gives either a
 * configuration or a French sentence. A bad entry therefore costs only itself: the others are
 * still returned beside the problems. serialize() goes the other way through toJson(), which
 * leaves out what the reader would assume anyway.
 */
#include "tools/McpConfig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {

// Leaves a word alone when it is made of characters a shell takes literally, otherwise wraps it in
// single quotes. A single quote cannot be escaped inside such quotes, so each one closes them,
// adds an escaped quote and reopens them: it's becomes 'it'\''s'. An empty word fails the "+" of
// the pattern and comes out as '', so it stays visible as an argument.
QString quoted(const QString &word)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    QString escaped = word;
    escaped.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

// An absent or null value is an empty map, while nullopt means the value has the wrong form;
// callers must test for nullopt before using the map. One value that is not text rejects the whole
// map: {"A": "1", "B": 2} gives nullopt, not a map holding A alone.
std::optional<QMap<QString, QString>> stringMap(const QJsonValue &value)
{
    if (value.isUndefined() || value.isNull())
        return QMap<QString, QString>();
    if (!value.isObject())
        return std::nullopt;
    QMap<QString, QString> map;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

QJsonObject mapObject(const QMap<QString, QString> &map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// One server's entry; the problem in French when it cannot be used.
std::optional<McpServerConfig> readServer(const QString &name, const QJsonValue &value, QString *problem)
{
    // Fills in `problem` and returns nullopt in one expression, so each refusal below leaves with
    // its reason. `problem` must not be null.
    const auto fail = [&](const QString &why) {
        *problem = QStringLiteral("Serveur « %1 » ignoré : %2").arg(name, why);
        return std::nullopt;
    };
    if (!McpConfig::validName(name))
        return fail(QStringLiteral("son nom ne peut contenir que des lettres, des chiffres, « - », « _ » et « . »."));
    if (!value.isObject())
        return fail(QStringLiteral("sa description n'est pas un objet JSON."));
    const QJsonObject object = value.toObject();
    McpServerConfig server;
    server.name = name;
    // Anything other than a JSON boolean reads as false, which leaves the server enabled.
    server.disabled = object.value(QStringLiteral("disabled")).toBool(false);
    const QJsonValue command = object.value(QStringLiteral("command"));
    const QJsonValue url = object.value(QStringLiteral("url"));
    // The two tests are equal both when the two keys hold text and when neither does, so this one
    // comparison refuses both cases. A "command" that is a number counts as not given.
    if (command.isString() == url.isString())
        return fail(QStringLiteral("il faut soit « command », soit « url »."));
    if (command.isString()) {
        // Trimming comes before the emptiness test, so a command made only of spaces is refused
        // too.
        server.command = command.toString().trimmed();
        if (server.command.isEmpty())
            return fail(QStringLiteral("« command » est vide."));
        const QJsonValue args = object.value(QStringLiteral("args"));
        // A missing "args" is accepted and toArray() then yields an empty list, so the loop does
        // nothing. An explicit null is refused here, unlike for "env" and "headers".
        if (!args.isUndefined() && !args.isArray())
            return fail(QStringLiteral("« args » doit être une liste de textes."));
        for (const QJsonValue &arg : args.toArray()) {
            if (!arg.isString())
                return fail(QStringLiteral("« args » doit être une liste de textes."));
            server.args << arg.toString();
        }
        const std::optional<QMap<QString, QString>> env = stringMap(object.value(QStringLiteral("env")));
        if (!env)
            return fail(QStringLiteral("« env » doit associer des noms à des textes."));
        server.env = *env;
        const QJsonValue cwd = object.value(QStringLiteral("cwd"));
        if (!cwd.isUndefined() && !cwd.isString())
            return fail(QStringLiteral("« cwd » doit être un chemin."));
        server.cwd = cwd.toString();
    } else {
        // Strict mode makes an address with forbidden characters invalid instead of quietly
        // correcting it. A non-empty url is also what makes isHttp() true, so the command branch
        // must leave it unset.
        server.url = QUrl(url.toString().trimmed(), QUrl::StrictMode);
        if (!server.url.isValid() || (server.url.scheme() != QLatin1String("http") && server.url.scheme() != QLatin1String("https"))
            || server.url.host().isEmpty())
            return fail(QStringLiteral("« url » doit être une adresse http:// ou https://."));
        const std::optional<QMap<QString, QString>> headers = stringMap(object.value(QStringLiteral("headers")));
        if (!headers)
            return fail(QStringLiteral("« headers » doit associer des noms à des textes."));
        // A line break would end the header and let the rest of the text pass for another one, and
        // a colon would end the name early. Colons are allowed in values, so "Bearer a:b" is
        // accepted.
        for (auto it = headers->begin(); it != headers->end(); ++it) {
            if (it.key().contains(QRegularExpression(QStringLiteral("[\\r\\n:]"))) || it.value().contains(QRegularExpression(QStringLiteral("[\\r\\n]"))))
                return fail(QStringLiteral("un en-tête contient un retour à la ligne."));
        }
        server.headers = *headers;
    }
    return server;
}

} // namespace

// For display: command npx with the arguments -y and "my dir" gives npx -y 'my dir'. An HTTP
// server has no command, so its address stands in for the line.
QString McpServerConfig::commandLine() const
{
    if (isHttp())
        return url.toString();
    QStringList words{quoted(command)};
    for (const QString &arg : args)
        words << quoted(arg);
    return words.join(QLatin1Char(' '));
}

// Writes only the keys of the kind of server at hand, and optional ones only when they differ from
// what readServer() assumes for a missing key. A new field needs the same care on both sides, or
// it is lost at the next save.
QJsonObject McpServerConfig::toJson() const
{
    QJsonObject object;
    if (isHttp()) {
        object.insert(QStringLiteral("url"), url.toString());
        if (!headers.isEmpty())
            object.insert(QStringLiteral("headers"), mapObject(headers));
    } else {
        object.insert(QStringLiteral("command"), command);
        if (!args.isEmpty())
            object.insert(QStringLiteral("args"), QJsonArray::fromStringList(args));
        if (!env.isEmpty())
            object.insert(QStringLiteral("env"), mapObject(env));
        if (!cwd.isEmpty())
            object.insert(QStringLiteral("cwd"), cwd);
    }
    if (disabled)
        object.insert(QStringLiteral("disabled"), true);
    return object;
}

namespace McpConfig {

bool validName(const QString &name)
{
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$"));
    return allowed.match(name).hasMatch();
}

Parsed parse(const QByteArray &json, const QString &fallbackName)
{
    Parsed parsed;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Valid JSON that is not an object, such as a list, is refused here as well.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        parsed.problems << QStringLiteral("Ce texte n'est pas un objet JSON valide (%1).").arg(error.errorString());
        return parsed;
    }
    QJsonObject servers = document.object();
    // The order of these tests decides the shape: the "mcpServers" wrapper first, then a lone
    // server recognised by its own keys, and otherwise the object is taken as the servers
    // themselves. With no fallback name, {"command": "npx"} becomes {"serveur": {"command":
    // "npx"}}.
    if (servers.contains(QStringLiteral("mcpServers"))) {
        if (!servers.value(QStringLiteral("mcpServers")).isObject()) {
            parsed.problems << QStringLiteral("« mcpServers » doit être un objet.");
            return parsed;
        }
        servers = servers.value(QStringLiteral("mcpServers")).toObject();
    } else if (servers.contains(QStringLiteral("command")) || servers.contains(QStringLiteral("url"))) {
        servers = QJsonObject{{fallbackName.isEmpty() ? QStringLiteral("serveur") : fallbackName, servers}};
    }
    for (auto it = servers.begin(); it != servers.end(); ++it) {
        QString problem;
        if (std::optional<McpServerConfig> server = readServer(it.key(), it.value(), &problem))
            parsed.servers << *server;
        else
            parsed.problems << problem;
    }
    return parsed;
}

// Entries are keyed by name, so if two servers share one, the later in the list is the one
// written.
QByteArray serialize(const QList<McpServerConfig> &servers)
{
    QJsonObject all;
    for (const McpServerConfig &server : servers)
        all.insert(server.name, server.toJson());
    return QJsonDocument(QJsonObject{{QStringLiteral("mcpServers"), all}}).toJson(QJsonDocument::Indented);
}

} // namespace McpConfig
