/*
 * Asks the Hugging Face Hub for models and turns each answer into a value or an HFError held in
 * the result. search() and detail() take the same path: a URL builder, getJSON() for the request
 * and its checks, rootValue(), then the RemoteModel parser, whose complaint becomes a decoding
 * error. ggufShape() leaves that path, since it reads the first bytes of a binary file and hands
 * them to GgufFile. Both paths share one network manager and end early when the caller's
 * cancellation fires.
 */
#include "catalogue/HuggingFaceClient.h"

#include "core/FileFormat.h"
#include "core/HttpStatus.h"
#include "core/NetworkErrors.h"

#include <QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>

QString HFError::description() const
{
    // There is no default case, so a compiler can point out a Kind that is added and forgotten
    // here. Transport leaves the switch for the last return, which gives every path a sentence.
    switch (kind) {
    case Kind::Http:
        return QStringLiteral("Erreur serveur (code %1).").arg(status);
    case Kind::Decoding:
        return QStringLiteral("Réponse incompréhensible (%1).").arg(text);
    case Kind::Transport:
        break;
    }
    return QStringLiteral("Hugging Face est injoignable : %1").arg(text);
}

namespace HuggingFaceClient {

namespace {

// Built on the first call and kept until the process ends. A QNetworkAccessManager belongs to the
// thread that creates it, so the first call and all later requests must come from the same thread.
QNetworkAccessManager &network()
{
    static QNetworkAccessManager *shared = [] {
        // https_proxy, http_proxy and no_proxy, as every other program of the desktop.
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        return new QNetworkAccessManager;
    }();
    return *shared;
}

// One GET: a status outside 200–299 is an HTTP error; the body is handed back as JSON.
QCoro::Task<std::pair<QJsonDocument, std::optional<HFError>>> getJSON(QUrl url,
                                                                      std::shared_ptr<DownloadCancellation> cancellation)
{
    // A cancellation that fired before the connection below exists would never reach the reply,
    // hence this test first.
    if (cancellation && cancellation->isCancelled())
        co_return {QJsonDocument(), HFError::transport(QStringLiteral("requête annulée"))};
    QNetworkRequest request(url);
    // In milliseconds, and counted from the last bytes exchanged: a slow body that keeps arriving
    // is not cut at 30 seconds.
    request.setTransferTimeout(30000);
    std::unique_ptr<QNetworkReply> reply(network().get(request));
    if (cancellation)
        QObject::connect(cancellation.get(), &DownloadCancellation::cancelled, reply.get(), &QNetworkReply::abort);
    // A listing or a detail is a few hundred kilobytes; anything past the cap is not one,
    // and would otherwise be held whole in memory.
    bool tooLarge = false;
    // `total` is -1 while the server gives no length, and then `received` alone trips the cap.
    // With a declared length of 20 MiB the first signal is enough. The flag is set before abort()
    // because it is what tells this stop from a cancellation afterwards.
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
                     [&tooLarge, raw = reply.get()](qint64 received, qint64 total) {
                         if (tooLarge || (received <= maxBodyBytes && total <= maxBodyBytes))
                             return;
                         tooLarge = true;
                         raw->abort();
                     });
    co_await reply.get();

    // The order of these tests picks the message. Our own abort also leaves a network error on the
    // reply, so the cap is tested first; Qt reports a 404 as an error too, so the status is tested
    // before the transport and keeps its code.
    if (tooLarge)
        co_return {QJsonDocument(), HFError::decoding(QStringLiteral("réponse de plus de %1").arg(FileFormat::bytes(maxBodyBytes)))};
    if (const std::optional<int> status = HttpStatus::refused(reply.get()))
        co_return {QJsonDocument(), HFError::http(*status)};
    if (reply->error() != QNetworkReply::NoError)
        co_return {QJsonDocument(), HFError::transport(NetworkErrors::describe(reply->error(), reply->errorString()))};
    // A reply can end without error and still have no HTTP status, as one for a file: URL does.
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        co_return {QJsonDocument(), HFError::transport(QStringLiteral("réponse sans statut HTTP"))};

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        co_return {QJsonDocument(), HFError::decoding(parseError.errorString())};
    co_return {document, std::nullopt};
}

// A listing has an array at its root and a detail an object; the RemoteModel parsers take either
// as a QJsonValue. A document that is neither gives a null value and leaves the refusal to them.
QJsonValue rootValue(const QJsonDocument &document)
{
    if (document.isArray())
        return document.array();
    if (document.isObject())
        return document.object();
    return QJsonValue();
}

} // namespace

QString baseURL()
{
    // Read again at each call. Trailing slashes go, however many, so that the path added by api()
    // does not start with a double one.
    QString base = qEnvironmentVariable("HF_ENDPOINT", QStringLiteral("https://huggingface.co"));
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

QUrl api()
{
    return QUrl(baseURL() + QStringLiteral("/api/models"));
}

const QStringList &curatedIDs()
{
    // Built once, on the first call, so the reference handed out stays good while the program
    // runs.
    static const QStringList ids{
        QStringLiteral("Qwen/Qwen2.5-0.5B-Instruct-GGUF"),
        QStringLiteral("Qwen/Qwen2.5-1.5B-Instruct-GGUF"),
        QStringLiteral("Qwen/Qwen2.5-3B-Instruct-GGUF"),
        QStringLiteral("HuggingFaceTB/SmolLM2-360M-Instruct-GGUF"),
        QStringLiteral("HuggingFaceTB/SmolLM2-1.7B-Instruct-GGUF"),
        QStringLiteral("microsoft/Phi-3-mini-4k-instruct-gguf"),
    };
    return ids;
}

QUrl searchURL(const QString &query, int limit)
{
    // The text is encoded as a query value: spaces, "&", "=" and "+" cannot leak into the
    // other items.
    QUrl url = api();
    // Both values go into one arg() call, which fills the places in a single pass. "c++" is
    // encoded as "c%2B%2B"; a second, chained arg() with a limit of 20 would take each "%2" for
    // its own place and give "c20B20B". StrictMode then takes the text as already encoded.
    url.setQuery(QStringLiteral("search=%1&filter=gguf&sort=downloads&direction=-1&limit=%2")
                     .arg(QString::fromLatin1(QUrl::toPercentEncoding(query)), QString::number(limit)),
                 QUrl::StrictMode);
    return url;
}

QUrl detailURL(const QString &id)
{
    // "/" stays as it is, so that owner/name remains two path segments, while "?" and "#" are
    // encoded and cannot end the path early.
    return QUrl(api().toString() + QLatin1Char('/')
                + QString::fromLatin1(QUrl::toPercentEncoding(id, "/!$&'()*+,;=:@")) + QStringLiteral("?blobs=true"));
}

// The arguments are taken by value because the coroutine is suspended during the request: a
// reference could outlive what the caller passed.
QCoro::Task<HubResult<QList<RemoteModel>>> search(QString query, int limit,
                                                  std::shared_ptr<DownloadCancellation> cancellation)
{
    auto request = getJSON(searchURL(query, limit), cancellation);
    const auto [document, error] = co_await std::move(request);
    if (error)
        co_return {std::nullopt, error};
    QString decodingError;
    // Valid JSON may still not be a listing; that counts as a decoding error, like a body that
    // does not parse.
    std::optional<QList<RemoteModel>> models = RemoteModel::listFromJson(rootValue(document), &decodingError);
    if (!models)
        co_return {std::nullopt, HFError::decoding(decodingError)};
    co_return {models, std::nullopt};
}

QCoro::Task<HubResult<RemoteModel>> detail(QString id, std::shared_ptr<DownloadCancellation> cancellation)
{
    auto request = getJSON(detailURL(id), cancellation);
    const auto [document, error] = co_await std::move(request);
    if (error)
        co_return {std::nullopt, error};
    QString decodingError;
    std::optional<RemoteModel> model = RemoteModel::fromJson(rootValue(document), &decodingError);
    if (!model)
        co_return {std::nullopt, HFError::decoding(decodingError)};
    co_return {model, std::nullopt};
}

QCoro::Task<HubResult<GgufFile::Shape>> ggufShape(QUrl url, std::shared_ptr<DownloadCancellation> cancellation)
{
    if (cancellation && cancellation->isCancelled())
        co_return {std::nullopt, HFError::transport(QStringLiteral("requête annulée"))};
    QNetworkRequest request(url);
    request.setTransferTimeout(30000);
    // Both ends of a Range are included: 262144 bytes are asked for as "bytes=0-262143".
    request.setRawHeader("Range", "bytes=0-" + QByteArray::number(headBytes - 1));
    // Hanging up ends the wait below from inside the reply's own code: the reply is let go
    // once that code has returned, and says nothing more to this frame meanwhile.
    const auto letGo = [](QNetworkReply *reply) {
        // Signals are cut before the delayed deletion: the reply outlives this frame by a moment,
        // and the readyRead handler refers to `head` and `enough`, which die with the frame.
        reply->disconnect();
        reply->deleteLater();
    };
    std::unique_ptr<QNetworkReply, decltype(letGo)> reply(network().get(request), letGo);
    if (cancellation)
        QObject::connect(cancellation.get(), &DownloadCancellation::cancelled, reply.get(), &QNetworkReply::abort);
    // A server that ignores the range sends the whole model: keep the head, then hang up.
    QByteArray head;
    bool enough = false;
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&head, &enough, raw = reply.get()] {
        // Reads only what is still missing, so `head` never grows past headBytes. `enough` must be
        // set before abort(), which finishes the reply and can resume the code after the wait at
        // once.
        head += raw->read(headBytes - head.size());
        if (head.size() >= headBytes && !enough) {
            enough = true;
            raw->abort();
        }
    });
    co_await reply.get();

    // After our own hang-up the reply carries a cancellation error that is no failure, so the
    // error tests are for replies that ended by themselves. Such a reply may be shorter than
    // headBytes, and whatever readyRead has not taken yet is added here.
    if (!enough) {
        if (const std::optional<int> status = HttpStatus::refused(reply.get()))
            co_return {std::nullopt, HFError::http(*status)};
        if (reply->error() != QNetworkReply::NoError)
            co_return {std::nullopt, HFError::transport(NetworkErrors::describe(reply->error(), reply->errorString()))};
        head += reply->read(headBytes - head.size());
    }
    co_return {GgufFile::shapeFromHeader(head), std::nullopt};
}

} // namespace HuggingFaceClient
