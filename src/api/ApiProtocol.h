#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

// What the local API speaks, as pure functions over the request's and the answer's bytes: who
// may call it, which endpoints it passes on, the error bodies of the two dialects, the default
// answer length it adds, and the token counts it reads back for the request log.
namespace ApiProtocol {

// OpenAI's error shape, or Anthropic's on /v1/messages and below.
enum class Dialect { OpenAI, Anthropic };
Dialect dialectFor(const QByteArray &path);

// {"error": {"message", "type", "code"}} or {"type": "error", "error": {"type", "message"}}.
// `code` is OpenAI's machine-readable reason ("model_not_found"); the type follows the status.
QByteArray errorBody(Dialect dialect, int status, const QString &message, const QString &code = {});

// The POST endpoints passed to the engine as they are, once authenticated and resolved.
bool isForwarded(const QByteArray &path);

// The Host values a request may carry: the served port on the loopback names, and on the
// machine's own addresses when it listens on the network. Anything else is a name a web page
// rebound to this computer.
QSet<QByteArray> allowedHosts(int port, const QList<QString> &ownAddresses);
bool hostAllowed(const QByteArray &host, const QSet<QByteArray> &allowed);

// The key a request presents: "Authorization: Bearer KEY", else "x-api-key: KEY".
QByteArray presentedKey(const QByteArray &authorization, const QByteArray &xApiKey);
// Compares in a time that does not depend on where the two differ.
bool sameKey(const QByteArray &presented, const QByteArray &expected);

// A request body once read: the model it names, whether it streams, and the limit of its
// answer that the user's answer length fills when the request sets none.
struct Prepared
{
    QString model;
    bool stream = false;
    QString missingLimit; // the key to add ("max_tokens"), empty when the request has one
    QString error;        // why the body cannot be passed on (French); empty when it can
};
Prepared prepare(const QByteArray &path, const QByteArray &body);
// The bytes to send on: the client's own, or with `defaultMaxTokens` added (0: none).
QByteArray bodyToSend(const Prepared &prepared, const QByteArray &body, int defaultMaxTokens);

// An error the engine answered, made the client's dialect and said in French where it is
// the context: "request exceeds the available context size" is a 400 that says so.
struct EngineError
{
    int status = 0;
    QByteArray body;
};
EngineError engineError(Dialect dialect, int status, const QByteArray &body);

// Token counts and speed read from the last bytes of an answer (usage, timings).
struct Usage
{
    int promptTokens = -1;
    int answerTokens = -1;
    double tokensPerSecond = -1;
};
Usage usageFrom(const QByteArray &tail);

// One installed model as the API lists it.
struct ListedModel
{
    QString id;
    QString name;
    QString owner;
    QDateTime installedAt;
    bool loaded = false;
};
// GET /v1/models (OpenAI's list, or Anthropic's when it asks with "anthropic-version").
QByteArray modelList(const QList<ListedModel> &models, int contextLength, Dialect dialect);
QByteArray modelObject(const ListedModel &model, int contextLength, Dialect dialect);
// "Le modèle « x » n'est pas installé. Modèles installés : a, b."
QString notInstalledMessage(const QString &model, const QList<ListedModel> &models);

} // namespace ApiProtocol
