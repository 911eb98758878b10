/*
 * Translates between the HTTP front and the engine for clients that speak either OpenAI's or
 * Anthropic's form of the API. The Dialect chosen from the path decides how errors and model lists
 * are laid out. For a request, prepare() reads the model and notes a missing length limit, and
 * bodyToSend() then needs that result together with the same body to fill the limit in. On the way
 * back engineError() rewrites the engine's failures and usageFrom() picks token counts out of the
 * end of an answer. These are free functions that keep nothing from one call to the next but
 * constant tables.
 */
#include "api/ApiProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHash>
#include <QRegularExpression>

namespace ApiProtocol {

namespace {

// Four statuses share invalid_request_error here, so an OpenAI client tells them apart by the
// status or by the `code` field, such as "model_not_found".
QString openAiType(int status)
{
    switch (status) {
    case 401:
        return QStringLiteral("authentication_error");
    case 403:
        return QStringLiteral("permission_error");
    case 404:
    case 400:
    case 409:
    case 413:
        return QStringLiteral("invalid_request_error");
    case 429:
        return QStringLiteral("rate_limit_error");
    default:
        return QStringLiteral("server_error");
    }
}

// This form has no `code` field, so the type says more: 404 and 413 have names of their own, and
// 503 becomes overloaded_error where the OpenAI form says server_error.
QString anthropicType(int status)
{
    switch (status) {
    case 400:
    case 409:
        return QStringLiteral("invalid_request_error");
    case 401:
        return QStringLiteral("authentication_error");
    case 403:
        return QStringLiteral("permission_error");
    case 404:
        return QStringLiteral("not_found_error");
    case 413:
        return QStringLiteral("request_too_large");
    case 429:
        return QStringLiteral("rate_limit_error");
    case 503:
        return QStringLiteral("overloaded_error");
    default:
        return QStringLiteral("api_error");
    }
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

Dialect dialectFor(const QByteArray &path)
{
    // The slash in the prefix keeps the match to whole path segments: "/v1/messages/count_tokens"
    // is Anthropic's, "/v1/messagesx" is not.
    return path == "/v1/messages" || path.startsWith("/v1/messages/") ? Dialect::Anthropic : Dialect::OpenAI;
}

QByteArray errorBody(Dialect dialect, int status, const QString &message, const QString &code)
{
    // `code` is dropped for Anthropic clients; what it says has to be in the message as well.
    if (dialect == Dialect::Anthropic) {
        return compact({{QStringLiteral("type"), QStringLiteral("error")},
                        {QStringLiteral("error"), QJsonObject{{QStringLiteral("type"), anthropicType(status)},
                                                              {QStringLiteral("message"), message}}}});
    }
    // `param` and an empty `code` are written as null rather than left out, so the four keys are
    // present in every OpenAI error.
    return compact({{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), message},
                                                          {QStringLiteral("type"), openAiType(status)},
                                                          {QStringLiteral("param"), QJsonValue::Null},
                                                          {QStringLiteral("code"), code.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                                                  : QJsonValue(code)}}}});
}

bool isForwarded(const QByteArray &path)
{
    static const QSet<QByteArray> forwarded{"/v1/chat/completions", "/v1/completions", "/v1/embeddings",
                                            "/v1/responses",        "/v1/messages",    "/v1/messages/count_tokens"};
    // Exact, case-sensitive match: a path with a trailing slash or a query string still attached
    // is not forwarded.
    return forwarded.contains(path);
}

QSet<QByteArray> allowedHosts(int port, const QList<QString> &ownAddresses)
{
    // The port is part of each name: a Host header without it, or with another port, does not
    // match.
    const QByteArray suffix = ':' + QByteArray::number(port);
    QSet<QByteArray> hosts{"127.0.0.1" + suffix, "localhost" + suffix, "[::1]" + suffix};
    for (const QString &address : ownAddresses) {
        const QByteArray name = address.toLower().toUtf8();
        hosts.insert((name.contains(':') ? '[' + name + ']' : name) + suffix);
    }
    return hosts;
}

bool hostAllowed(const QByteArray &host, const QSet<QByteArray> &allowed)
{
    // Lowercased because allowedHosts() stores its names in lower case; "LocalHost:8080" is found
    // as "localhost:8080".
    return allowed.contains(host.trimmed().toLower());
}

QByteArray presentedKey(const QByteArray &authorization, const QByteArray &xApiKey)
{
    const QByteArray bearer = authorization.trimmed();
    // 7 is the length of "bearer ", compared without regard to case. The bearer key wins over
    // x-api-key. A header that holds only "Bearer" is 6 characters once trimmed and, like any
    // other scheme, falls through to x-api-key.
    if (bearer.size() > 7 && bearer.left(7).toLower() == "bearer ")
        return bearer.mid(7).trimmed();
    return xApiKey.trimmed();
}

bool sameKey(const QByteArray &presented, const QByteArray &expected)
{
    // Without this, an empty expected key would match a request that presents no key at all.
    if (expected.isEmpty())
        return false;
    // Every byte of the expected key is looked at whatever the presented one holds.
    unsigned char difference = presented.size() == expected.size() ? 0 : 1;
    // Differences pile up with |= and the loop does not stop at the first. A missing byte counts
    // as 0. For "abcd" against "abc" all three bytes agree, and only the length flag set above
    // refuses it.
    for (qsizetype i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected.at(i) ^ (i < presented.size() ? presented.at(i) : 0));
    return difference == 0;
}

// On failure `error` holds the French message for the client and `model` is left unset, so callers
// must look at `error` first.
Prepared prepare(const QByteArray &path, const QByteArray &body)
{
    Prepared prepared;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        prepared.error = QStringLiteral("Le corps de la requête n'est pas un objet JSON valide.");
        return prepared;
    }
    const QJsonObject request = document.object();
    const QJsonValue model = request.value(QStringLiteral("model"));
    if (!model.isString() || model.toString().isEmpty()) {
        prepared.error = QStringLiteral("La requête doit nommer un modèle (« model »).");
        return prepared;
    }
    prepared.model = model.toString();
    // A `stream` that is absent or not a boolean counts as false.
    prepared.stream = request.value(QStringLiteral("stream")).toBool();

    // Where the client leaves the answer's length to the server, the user's setting applies.
    QStringList limits;
    if (path == "/v1/chat/completions")
        limits = {QStringLiteral("max_tokens"), QStringLiteral("max_completion_tokens")};
    else if (path == "/v1/completions" || path == "/v1/messages")
        limits = {QStringLiteral("max_tokens")};
    else if (path == "/v1/responses")
        limits = {QStringLiteral("max_output_tokens")};
    // An explicit null counts as leaving the length to the server. For chat completions either of
    // the two names is enough to count as a limit.
    const bool limited = std::any_of(limits.cbegin(), limits.cend(), [&](const QString &key) {
        const QJsonValue value = request.value(key);
        return !value.isUndefined() && !value.isNull();
    });
    // The first name listed is the one bodyToSend() will add: "max_tokens" for chat completions.
    // Embeddings and count_tokens have no names listed, so nothing is ever added to them.
    if (!limits.isEmpty() && !limited)
        prepared.missingLimit = limits.first();
    return prepared;
}

QByteArray bodyToSend(const Prepared &prepared, const QByteArray &body, int defaultMaxTokens)
{
    if (prepared.missingLimit.isEmpty() || defaultMaxTokens <= 0)
        return body; // passed on byte for byte
    // Relies on prepare() having accepted this body: one that did not parse would become an object
    // holding nothing but the limit. The insertion also replaces a limit given as null.
    QJsonObject request = QJsonDocument::fromJson(body).object();
    request.insert(prepared.missingLimit, defaultMaxTokens);
    // Written anew, so the client's spacing and key order are lost; the values remain, with for
    // example "max_tokens":2048 added.
    return compact(request);
}

EngineError engineError(Dialect dialect, int status, const QByteArray &body)
{
    // A body that is not JSON gives empty objects, and every lookup below then falls back to its
    // default.
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    const QJsonObject error = answer.value(QStringLiteral("error")).toObject();
    QString message = error.value(QStringLiteral("message")).toString();
    if (message.isEmpty())
        message = answer.value(QStringLiteral("message")).toString();
    // Recognised by the error's type or, where that is absent, by the wording of the message.
    const bool tooLong = error.value(QStringLiteral("type")).toString() == QLatin1String("exceed_context_size_error")
                         || message.contains(QLatin1String("exceeds the available context size"));
    if (tooLong) {
        // A missing count reads as 0, which selects the sentence without numbers.
        const int tokens = error.value(QStringLiteral("n_prompt_tokens")).toInt();
        const int context = error.value(QStringLiteral("n_ctx")).toInt();
        const QString said = tokens > 0 && context > 0
                                 ? QStringLiteral("Le texte envoyé (%1 jetons) dépasse le contexte du modèle (%2 jetons) : "
                                                  "raccourcissez-le ou commencez une nouvelle conversation.")
                                       .arg(tokens)
                                       .arg(context)
                                 : QStringLiteral("Le texte envoyé dépasse le contexte du modèle : raccourcissez-le ou "
                                                  "commencez une nouvelle conversation.");
        // Answered as 400 whatever status the engine gave, since the client has to shorten its
        // text: the same request would fail again.
        return {400, errorBody(dialect, 400, said, QStringLiteral("context_length_exceeded"))};
    }
    // The engine's own body where it is already in the client's dialect.
    if (dialect == Dialect::OpenAI && !error.isEmpty())
        return {status, body};
    // Reached by Anthropic clients, and by OpenAI ones when the body has no `error` object. An
    // engine message found at either level is kept; only without one is the status quoted.
    if (message.isEmpty())
        message = QStringLiteral("Le moteur a répondu par une erreur (code %1).").arg(status);
    return {status, errorBody(dialect, status, message)};
}

Usage usageFrom(const QByteArray &tail)
{
    // One pass over the tail: the last value of each count, then the first name that has one.
    static const QRegularExpression counts(QStringLiteral(
        R"re("(prompt_tokens|input_tokens|prompt_n|completion_tokens|output_tokens|predicted_n|predicted_per_second)"\s*:\s*([0-9.]+))re"));
    QHash<QString, double> last;
    // Latin-1 maps every byte to one character, so a tail cut in the middle of a UTF-8 sequence
    // can still be searched; the names and digits are ASCII. The quotes in the pattern keep longer
    // names such as "prompt_tokens_details" out.
    QRegularExpressionMatchIterator matches = counts.globalMatch(QString::fromLatin1(tail));
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // Overwrites the earlier value: when a stream repeats "completion_tokens" as 5 and then 9,
        // 9 remains.
        last.insert(match.captured(1), match.captured(2).toDouble());
    }
    // The order of `names` decides, not the order in the text: with "prompt_n":9 and
    // "prompt_tokens":12 the prompt count is 12.
    const auto first = [&last](std::initializer_list<const char *> names) {
        for (const char *name : names) {
            if (const auto found = last.constFind(QLatin1String(name)); found != last.cend())
                return *found;
        }
        // -1 means that no such count was seen, which a count of 0 must not be mistaken for.
        return -1.0;
    };
    Usage usage;
    usage.promptTokens = int(first({"prompt_tokens", "input_tokens", "prompt_n"}));
    usage.answerTokens = int(first({"completion_tokens", "output_tokens", "predicted_n"}));
    usage.tokensPerSecond = first({"predicted_per_second"});
    return usage;
}

namespace {

// The installation time is ISO text in UTC for Anthropic and seconds since the epoch for OpenAI.
// Only the OpenAI form carries contextLength, and modelList() gives the same one to each model.
QJsonObject listed(const ListedModel &model, int contextLength, Dialect dialect)
{
    if (dialect == Dialect::Anthropic) {
        return {{QStringLiteral("type"), QStringLiteral("model")},
                {QStringLiteral("id"), model.id},
                {QStringLiteral("display_name"), model.name},
                {QStringLiteral("created_at"), model.installedAt.toUTC().toString(Qt::ISODate)}};
    }
    return {{QStringLiteral("id"), model.id},
            {QStringLiteral("object"), QStringLiteral("model")},
            {QStringLiteral("created"), model.installedAt.toSecsSinceEpoch()},
            {QStringLiteral("owned_by"), model.owner},
            {QStringLiteral("name"), model.name},
            {QStringLiteral("context_length"), contextLength},
            {QStringLiteral("loaded"), model.loaded}};
}

} // namespace

QByteArray modelObject(const ListedModel &model, int contextLength, Dialect dialect)
{
    return compact(listed(model, contextLength, dialect));
}

QByteArray modelList(const QList<ListedModel> &models, int contextLength, Dialect dialect)
{
    QJsonArray data;
    for (const ListedModel &model : models)
        data.append(listed(model, contextLength, dialect));
    QJsonObject list{{QStringLiteral("data"), data}};
    if (dialect == Dialect::Anthropic) {
        // The whole list goes out as one page, so there is never more to fetch.
        list.insert(QStringLiteral("has_more"), false);
        // first() and last() may not be called on an empty list, hence the null ids when nothing
        // is installed.
        list.insert(QStringLiteral("first_id"), models.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(models.first().id));
        list.insert(QStringLiteral("last_id"), models.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(models.last().id));
    } else {
        list.insert(QStringLiteral("object"), QStringLiteral("list"));
    }
    return compact(list);
}

QString notInstalledMessage(const QString &model, const QList<ListedModel> &models)
{
    QStringList ids;
    for (const ListedModel &listed : models)
        ids << listed.id;
    // The two-argument arg() fills both places in one pass, so a "%2" inside the name the client
    // sent is not replaced in its turn.
    return ids.isEmpty() ? QStringLiteral("Le modèle « %1 » n'est pas installé, et aucun modèle ne l'est dans Nimbrel.").arg(model)
                         : QStringLiteral("Le modèle « %1 » n'est pas installé. Modèles installés : %2.").arg(model, ids.join(QStringLiteral(", ")));
}

} // namespace ApiProtocol
