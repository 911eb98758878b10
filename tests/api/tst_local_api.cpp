// The local API: who may call it, what it passes to the engine and what it answers, against
// the stand-in llama-server through a real HTTP client.
#include "FakeEngine.h"
#include "TestMain.h"

#include "api/ApiEngineBroker.h"
#include "api/ApiProtocol.h"
#include "api/ApiRequestLog.h"
#include "api/LocalApi.h"
#include "api/LocalApiServer.h"
#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "engine/EngineManager.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {

const QString tinyModel = QStringLiteral("tiny/Tiny-Instruct-GGUF");
const QString otherModel = QStringLiteral("autre/Autre-Instruct-GGUF");
const QString embeddingModel = QStringLiteral("Qwen/Qwen3-Embedding-0.6B-GGUF");

struct Answer
{
    int status = 0;
    QByteArray body;
    QHash<QByteArray, QByteArray> headers;

    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

using Headers = QList<std::pair<QByteArray, QByteArray>>;

} // namespace

class TestLocalApi : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeEngine> m_fake;
    std::unique_ptr<ModelStore> m_store;
    std::unique_ptr<EngineManager> m_engine;
    std::unique_ptr<LocalApi> m_api;
    QNetworkAccessManager m_network;

    QString requestsFile() const { return QDir(AppPaths::support()).filePath(QStringLiteral("requests.jsonl")); }

    // The serving launches, without the device listing.
    QList<QStringList> servings() const
    {
        QList<QStringList> launches = m_fake->launches();
        launches.removeIf([](const QStringList &arguments) { return !arguments.contains(QStringLiteral("-m")); });
        return launches;
    }

    QList<QJsonObject> engineRequests() const
    {
        QFile file(requestsFile());
        QList<QJsonObject> requests;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : file.readAll().split('\n')) {
                if (!line.isEmpty())
                    requests << QJsonDocument::fromJson(line).object();
            }
        }
        return requests;
    }

    bool start(LocalApiSettings settings = {})
    {
        settings.enabled = true;
        settings.port = 0;
        return m_api->serve(settings, QStringLiteral("cle-de-test-0123456789"));
    }

    QUrl url(const QString &path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_api->port()).arg(path)); }

    QNetworkRequest request(const QString &path, const Headers &headers, bool withKey) const
    {
        QNetworkRequest request(url(path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        if (withKey)
            request.setRawHeader("Authorization", "Bearer cle-de-test-0123456789");
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        return request;
    }

    static Answer finish(QNetworkReply *reply)
    {
        if (!reply->isFinished()) {
            QSignalSpy done(reply, &QNetworkReply::finished);
            done.wait(20000);
        }
        Answer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        for (const auto &[name, value] : reply->rawHeaderPairs())
            answer.headers.insert(name.toLower(), value);
        reply->deleteLater();
        return answer;
    }

    Answer get(const QString &path, const Headers &headers = {}, bool withKey = true)
    {
        return finish(m_network.get(request(path, headers, withKey)));
    }

    QNetworkReply *postLater(const QString &path, const QJsonObject &body, const Headers &headers = {}, bool withKey = true)
    {
        return m_network.post(request(path, headers, withKey), QJsonDocument(body).toJson(QJsonDocument::Compact));
    }

    Answer post(const QString &path, const QJsonObject &body, const Headers &headers = {}, bool withKey = true)
    {
        return finish(postLater(path, body, headers, withKey));
    }

    static QJsonObject chat(const QString &model, bool stream = true)
    {
        return {{QStringLiteral("model"), model},
                {QStringLiteral("stream"), stream},
                {QStringLiteral("messages"),
                 QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), QStringLiteral("Bonjour")}}}}};
    }

private Q_SLOTS:
    void init()
    {
        TestSupport::clearSupportDirectory();
        m_fake = std::make_unique<FakeEngine>();
        m_fake->set("FAKE_LLAMA_REQUESTS_FILE", requestsFile().toUtf8());
        QVERIFY(FakeEngine::installModels({tinyModel, otherModel}));
        m_store = std::make_unique<ModelStore>();
        m_engine = std::make_unique<EngineManager>(m_fake->config());
        m_api = std::make_unique<LocalApi>(m_engine.get(), m_store.get());
    }

    void cleanup()
    {
        m_api.reset();
        m_engine->stop();
        m_engine.reset();
        m_store.reset();
        m_fake.reset();
    }

    // --- pure pieces ---------------------------------------------------------------------

    void hosts_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("loopback") << QByteArray("127.0.0.1:8470") << true;
        QTest::newRow("localhost, any case") << QByteArray("LocalHost:8470") << true;
        QTest::newRow("ipv6 loopback") << QByteArray("[::1]:8470") << true;
        QTest::newRow("own address") << QByteArray("192.168.1.20:8470") << true;
        QTest::newRow("rebound name") << QByteArray("evil.example:8470") << false;
        QTest::newRow("other port") << QByteArray("127.0.0.1:80") << false;
        QTest::newRow("no port") << QByteArray("localhost") << false;
        QTest::newRow("none") << QByteArray() << false;
    }
    void hosts()
    {
        QFETCH(QByteArray, host);
        QFETCH(bool, allowed);
        QCOMPARE(ApiProtocol::hostAllowed(host, ApiProtocol::allowedHosts(8470, {QStringLiteral("192.168.1.20")})), allowed);
    }

    void keys_data()
    {
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<QByteArray>("xApiKey");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("bearer") << QByteArray("Bearer nmb-secret") << QByteArray() << true;
        QTest::newRow("bearer, lower case") << QByteArray("bearer nmb-secret") << QByteArray() << true;
        QTest::newRow("x-api-key") << QByteArray() << QByteArray("nmb-secret") << true;
        QTest::newRow("wrong") << QByteArray("Bearer nmb-secreT") << QByteArray() << false;
        QTest::newRow("prefix of it") << QByteArray("Bearer nmb-secre") << QByteArray() << false;
        QTest::newRow("longer") << QByteArray("Bearer nmb-secret2") << QByteArray() << false;
        QTest::newRow("basic") << QByteArray("Basic nmb-secret") << QByteArray() << false;
        QTest::newRow("none") << QByteArray() << QByteArray() << false;
    }
    void keys()
    {
        QFETCH(QByteArray, authorization);
        QFETCH(QByteArray, xApiKey);
        QFETCH(bool, accepted);
        QCOMPARE(ApiProtocol::sameKey(ApiProtocol::presentedKey(authorization, xApiKey), "nmb-secret"), accepted);
    }

    void answerLength_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("sent");
        QTest::newRow("chat without a limit") << QByteArray("/v1/chat/completions") << QByteArray(R"({"model":"m"})") << "max_tokens" << 512;
        QTest::newRow("chat with its own") << QByteArray("/v1/chat/completions") << QByteArray(R"({"model":"m","max_tokens":9})") << "max_tokens" << 9;
        QTest::newRow("chat with the newer name") << QByteArray("/v1/chat/completions")
                                                  << QByteArray(R"({"model":"m","max_completion_tokens":7})") << "max_tokens" << -1;
        QTest::newRow("messages") << QByteArray("/v1/messages") << QByteArray(R"({"model":"m"})") << "max_tokens" << 512;
        QTest::newRow("responses") << QByteArray("/v1/responses") << QByteArray(R"({"model":"m"})") << "max_output_tokens" << 512;
        QTest::newRow("embeddings take none") << QByteArray("/v1/embeddings") << QByteArray(R"({"model":"m"})") << "max_tokens" << -1;
    }
    void answerLength()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(QString, key);
        QFETCH(int, sent);
        const ApiProtocol::Prepared prepared = ApiProtocol::prepare(path, body);
        QVERIFY(prepared.error.isEmpty());
        QCOMPARE(prepared.model, QStringLiteral("m"));
        const QJsonObject out = QJsonDocument::fromJson(ApiProtocol::bodyToSend(prepared, body, 512)).object();
        QCOMPARE(out.value(key).toInt(-1), sent);
        // "Sans limite": nothing is added.
        QCOMPARE(ApiProtocol::bodyToSend(prepared, body, 0), body);
    }

    void badBodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("not json") << QByteArray("{model: x");
        QTest::newRow("an array") << QByteArray("[]");
        QTest::newRow("no model") << QByteArray(R"({"messages":[]})");
        QTest::newRow("model not text") << QByteArray(R"({"model":3})");
    }
    void badBodies()
    {
        QFETCH(QByteArray, body);
        QVERIFY(!ApiProtocol::prepare("/v1/chat/completions", body).error.isEmpty());
    }

    void engineErrors()
    {
        const QByteArray tooLong = R"({"error":{"code":400,"message":"request (9000 tokens) exceeds the available context size (8192 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})";
        for (const auto dialect : {ApiProtocol::Dialect::OpenAI, ApiProtocol::Dialect::Anthropic}) {
            // Said as a 400 even when an engine reports it as a server error.
            for (const int status : {400, 500}) {
                const ApiProtocol::EngineError error = ApiProtocol::engineError(dialect, status, tooLong);
                QCOMPARE(error.status, 400);
                const QJsonObject body = QJsonDocument::fromJson(error.body).object();
                QVERIFY(body.value(QStringLiteral("error"))[QStringLiteral("message")].toString().contains(QStringLiteral("9000 jetons")));
                if (dialect == ApiProtocol::Dialect::Anthropic)
                    QCOMPARE(body.value(QStringLiteral("type")).toString(), QStringLiteral("error"));
                else
                    QCOMPARE(body.value(QStringLiteral("error"))[QStringLiteral("code")].toString(), QStringLiteral("context_length_exceeded"));
            }
        }
        // Another engine error reaches an Anthropic client in its own shape.
        const ApiProtocol::EngineError other =
            ApiProtocol::engineError(ApiProtocol::Dialect::Anthropic, 503, R"({"error":{"code":503,"message":"Loading model"}})");
        QCOMPARE(QJsonDocument::fromJson(other.body).object().value(QStringLiteral("error"))[QStringLiteral("type")].toString(),
                 QStringLiteral("overloaded_error"));
    }

    void usage()
    {
        const QByteArray streamed = "data: {\"choices\":[]}\n\ndata: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":48},"
                                    "\"timings\":{\"prompt_n\":12,\"predicted_n\":48,\"predicted_per_second\":40.5}}\n\ndata: [DONE]\n\n";
        const ApiProtocol::Usage usage = ApiProtocol::usageFrom(streamed);
        QCOMPARE(usage.promptTokens, 12);
        QCOMPARE(usage.answerTokens, 48);
        QCOMPARE(usage.tokensPerSecond, 40.5);
        const ApiProtocol::Usage anthropic = ApiProtocol::usageFrom(R"({"usage":{"input_tokens":5,"output_tokens":7}})");
        QCOMPARE(anthropic.promptTokens, 5);
        QCOMPARE(anthropic.answerTokens, 7);
        QCOMPARE(ApiProtocol::usageFrom("data: [DONE]").promptTokens, -1);
    }

    void shownText()
    {
        // What a client sends is shown as it is, its hidden characters made visible.
        QCOMPARE(ApiLogEntry::shown(QStringLiteral("curl\u202Eexe\u200B\n"), 60), QStringLiteral("curl\uFFFDexe\uFFFD\uFFFD"));
        QCOMPARE(ApiLogEntry::shown(QString(200, QLatin1Char('a')), 10), QString(10, QLatin1Char('a')) + QStringLiteral("…"));
    }

    // --- the server ----------------------------------------------------------------------

    void admission_data()
    {
        QTest::addColumn<Headers>("headers");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<int>("status");
        QTest::newRow("key as bearer") << Headers{} << true << 200;
        QTest::newRow("key as x-api-key") << Headers{{"x-api-key", "cle-de-test-0123456789"}} << false << 200;
        QTest::newRow("no key") << Headers{} << false << 401;
        QTest::newRow("wrong key") << Headers{{"Authorization", "Bearer cle-de-test-012345678"}} << false << 401;
        QTest::newRow("foreign host") << Headers{{"Host", "evil.example"}} << true << 403;
        QTest::newRow("web page") << Headers{{"Origin", "https://evil.example"}} << true << 403;
        QTest::newRow("listed origin") << Headers{{"Origin", "http://localhost:5173"}} << true << 200;
    }
    void admission()
    {
        QFETCH(Headers, headers);
        QFETCH(bool, withKey);
        QFETCH(int, status);
        LocalApiSettings settings;
        settings.origins = {QStringLiteral("http://localhost:5173")};
        QVERIFY(start(settings));
        Headers sent = headers;
        for (auto &[name, value] : sent) {
            if (name == "Host" && !value.contains(':'))
                value += ':' + QByteArray::number(m_api->port());
        }
        const Answer answer = get(QStringLiteral("/v1/models"), sent, withKey);
        QCOMPARE(answer.status, status);
        if (status != 200) {
            QVERIFY(!answer.json().value(QStringLiteral("error"))[QStringLiteral("message")].toString().isEmpty());
            QVERIFY(!answer.headers.contains("access-control-allow-origin"));
        } else if (headers.value(0).first == "Origin") {
            QCOMPARE(answer.headers.value("access-control-allow-origin"), QByteArray("http://localhost:5173"));
        }
    }

    void modelsAreListed()
    {
        QVERIFY(start());
        const Answer list = get(QStringLiteral("/v1/models"));
        QCOMPARE(list.status, 200);
        QStringList ids;
        for (const QJsonValue &model : list.json().value(QStringLiteral("data")).toArray()) {
            ids << model[QStringLiteral("id")].toString();
            QCOMPARE(model[QStringLiteral("context_length")].toInt(), 8192);
            QCOMPARE(model[QStringLiteral("loaded")].toBool(), false);
        }
        QCOMPARE(ids, (QStringList{tinyModel, otherModel}));
        const Answer one = get(QStringLiteral("/v1/models/") + tinyModel);
        QCOMPARE(one.status, 200);
        QCOMPARE(one.json().value(QStringLiteral("id")).toString(), tinyModel);
        QCOMPARE(get(QStringLiteral("/v1/models/personne/Rien")).status, 404);
    }

    void unknownModelIsRefusedInEachDialect()
    {
        QVERIFY(start());
        const Answer openai = post(QStringLiteral("/v1/chat/completions"), chat(QStringLiteral("personne/Inexistant-GGUF")));
        QCOMPARE(openai.status, 404);
        const QJsonObject error = openai.json().value(QStringLiteral("error")).toObject();
        QCOMPARE(error.value(QStringLiteral("code")).toString(), QStringLiteral("model_not_found"));
        QVERIFY(error.value(QStringLiteral("message")).toString().contains(tinyModel));
        const Answer anthropic = post(QStringLiteral("/v1/messages"), chat(QStringLiteral("personne/Inexistant-GGUF")));
        QCOMPARE(anthropic.status, 404);
        QCOMPARE(anthropic.json().value(QStringLiteral("error"))[QStringLiteral("type")].toString(), QStringLiteral("not_found_error"));
        // Never another model's answer: the engine was not even started.
        QVERIFY(servings().isEmpty());
    }

    void streamedAnswerComesThroughWithTheUsersLength()
    {
        m_fake->set("FAKE_LLAMA_REPLY", "Bonjour depuis le moteur");
        QVERIFY(start());
        const Answer answer = post(QStringLiteral("/v1/chat/completions"), chat(tinyModel), {{"User-Agent", "editeur/1.0"}});
        QVERIFY2(answer.status == 200, answer.body);
        QVERIFY2(answer.body.contains("\" depuis\""), answer.body);
        QVERIFY(answer.body.contains("data: [DONE]"));
        // The engine was loaded with slots beside the chat's, and got the user's answer length.
        QCOMPARE(servings().size(), 1);
        const QStringList arguments = servings().first();
        QCOMPARE(arguments.at(arguments.indexOf(QStringLiteral("-np")) + 1), QStringLiteral("3"));
        QCOMPARE(arguments.at(arguments.indexOf(QStringLiteral("-c")) + 1), QStringLiteral("24576"));
        QCOMPARE(engineRequests().size(), 1);
        QCOMPARE(engineRequests().first().value(QStringLiteral("max_tokens")).toInt(), 512);
        QCOMPARE(m_engine->requester(), ApiEngineBroker::requesterName());
        // The log says who asked for what, never what was said.
        QTRY_COMPARE(m_api->log()->rowCount(), 1);
        const ApiLogEntry entry = m_api->log()->entries().first();
        QCOMPARE(entry.application, QStringLiteral("editeur/1.0"));
        QCOMPARE(entry.endpoint, QStringLiteral("POST /v1/chat/completions"));
        QCOMPARE(entry.model, tinyModel);
        QCOMPARE(entry.status, 200);
        QVERIFY(!entry.summary().contains(QStringLiteral("Bonjour")));
    }

    void embeddingsAreAnsweredByAnEmbeddingServer()
    {
        QVERIFY(FakeEngine::installModels({tinyModel, embeddingModel}));
        m_api.reset();
        m_store = std::make_unique<ModelStore>();
        m_api = std::make_unique<LocalApi>(m_engine.get(), m_store.get());
        QVERIFY(start());
        const QJsonObject request{{QStringLiteral("model"), embeddingModel},
                                  {QStringLiteral("input"), QJsonArray{QStringLiteral("un chat"), QStringLiteral("deux chiens")}}};
        const Answer answer = post(QStringLiteral("/v1/embeddings"), request);
        QVERIFY2(answer.status == 200, answer.body);
        QCOMPARE(answer.json().value(QStringLiteral("data")).toArray().size(), 2);
        // An embedding server of its own answered; the chat's engine was not touched.
        QCOMPARE(servings().size(), 1);
        QVERIFY(servings().first().contains(QStringLiteral("--embeddings")));
        QVERIFY(!m_engine->activeModelID());

        // Each kind of model answers only its own kind of request, and nothing is loaded for
        // the other: the chat's model is never taken away for a request it cannot answer.
        const std::pair<QString, QJsonObject> mismatched[] = {
            {QStringLiteral("/v1/chat/completions"), chat(embeddingModel)},
            {QStringLiteral("/v1/embeddings"), QJsonObject{{QStringLiteral("model"), tinyModel}, {QStringLiteral("input"), QStringLiteral("un chat")}}},
        };
        for (const auto &[path, body] : mismatched) {
            const Answer refused = post(path, body);
            QCOMPARE(refused.status, 400);
            QCOMPARE(refused.json().value(QStringLiteral("error"))[QStringLiteral("code")].toString(), QStringLiteral("model_not_supported"));
        }
        QCOMPARE(servings().size(), 1);
        QVERIFY(!m_engine->activeModelID());
        // The embedding server is given back: nothing is left held.
        QTRY_COMPARE(m_api->broker()->inFlight(), 0);
    }

    void clientThatLeavesEndsTheEnginesRequest()
    {
        m_fake->set("FAKE_LLAMA_REPLY", "un deux trois quatre cinq six sept huit neuf dix");
        m_fake->set("FAKE_LLAMA_CHUNK_DELAY_MS", "400");
        QVERIFY(start());
        QNetworkReply *reply = postLater(QStringLiteral("/v1/chat/completions"), chat(tinyModel));
        QSignalSpy bytes(reply, &QNetworkReply::readyRead);
        QVERIFY(bytes.wait(20000));
        QVERIFY(!m_fake->events().contains("client-disconnected"));
        reply->abort();
        reply->deleteLater();
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->events().contains("client-disconnected"), 3000);
        // Its slot is free again.
        QTRY_COMPARE(m_api->broker()->inFlight(), 0);
    }

    void clientThatLeavesDuringThePromptEndsTheEnginesRequest()
    {
        m_fake->set("FAKE_LLAMA_PROMPT_DELAY_MS", "4000");
        QVERIFY(start());
        QNetworkReply *reply = postLater(QStringLiteral("/v1/chat/completions"), chat(tinyModel));
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->events().contains("chat"), 20000);
        reply->abort();
        reply->deleteLater();
        // Well before the first token.
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->events().contains("client-disconnected"), 2000);
        QTRY_COMPARE(m_api->broker()->inFlight(), 0);
    }

    void fullQueueIsRefusedWithRetryAfter()
    {
        m_fake->set("FAKE_LLAMA_REPLY", "un deux trois quatre cinq");
        m_fake->set("FAKE_LLAMA_CHUNK_DELAY_MS", "150");
        QVERIFY(start());
        // The model is loaded first, so every request below finds it.
        QCOMPARE(post(QStringLiteral("/v1/chat/completions"), chat(tinyModel)).status, 200);
        const int sent = ApiEngineBroker::apiSlots + ApiEngineBroker::queueLimit + 3;
        // One client each: Qt's own would hold all but six back on its side.
        QList<QNetworkReply *> replies;
        for (int i = 0; i < sent; ++i) {
            auto *client = new QNetworkAccessManager(this);
            replies << client->post(request(QStringLiteral("/v1/chat/completions"), {}, true),
                                    QJsonDocument(chat(tinyModel)).toJson(QJsonDocument::Compact));
        }
        int answered = 0;
        int refused = 0;
        for (QNetworkReply *reply : replies) {
            const Answer answer = finish(reply);
            if (answer.status == 200) {
                ++answered;
            } else {
                QCOMPARE(answer.status, 429);
                QVERIFY(answer.headers.value("retry-after").toInt() > 0);
                ++refused;
            }
        }
        QCOMPARE(answered + refused, sent);
        QCOMPARE(refused, 3);
    }

    void anotherModelWaitsOrIsRefused_data()
    {
        QTest::addColumn<bool>("allowSwitch");
        QTest::newRow("applications may change the model") << true;
        QTest::newRow("they may not") << false;
    }
    void anotherModelWaitsOrIsRefused()
    {
        QFETCH(bool, allowSwitch);
        LocalApiSettings settings;
        settings.allowModelSwitch = allowSwitch;
        QVERIFY(start(settings));
        // The chat's model, with an answer under way.
        QCoro::waitFor(m_engine->load(FakeEngine::makeModel(tinyModel)));
        m_engine->holdForConversation(tinyModel);
        auto answering = std::make_unique<EngineAnswer>(m_engine.get());
        QNetworkReply *reply = postLater(QStringLiteral("/v1/chat/completions"), chat(otherModel));
        if (!allowSwitch) {
            const Answer answer = finish(reply);
            QCOMPARE(answer.status, 409);
            QVERIFY(answer.json().value(QStringLiteral("error"))[QStringLiteral("message")].toString().contains(tinyModel));
            QCOMPARE(m_engine->activeModelID(), tinyModel);
            return;
        }
        // It waits for the chat's answer…
        QTest::qWait(500);
        QVERIFY(!reply->isFinished());
        QCOMPARE(m_engine->activeModelID(), tinyModel);
        answering.reset();
        // …then loads its model, which the chat is told an application replaced.
        QCOMPARE(finish(reply).status, 200);
        QCOMPARE(m_engine->activeModelID(), otherModel);
        QCOMPARE(m_engine->requester(), ApiEngineBroker::requesterName());
    }

    void twoRequestsLoadTheModelOnce()
    {
        QVERIFY(start());
        QNetworkReply *first = postLater(QStringLiteral("/v1/chat/completions"), chat(tinyModel));
        QNetworkReply *second = postLater(QStringLiteral("/v1/chat/completions"), chat(tinyModel));
        QCOMPARE(finish(first).status, 200);
        QCOMPARE(finish(second).status, 200);
        QCOMPARE(servings().size(), 1);
    }

    void modelLoadedForTheApiIsUnloadedWhenQuiet()
    {
        QVERIFY(start());
        m_api->broker()->setUnloadAfter(std::chrono::milliseconds(300));
        QCOMPARE(post(QStringLiteral("/v1/chat/completions"), chat(tinyModel)).status, 200);
        QCOMPARE(m_engine->activeModelID(), tinyModel);
        QTRY_VERIFY_WITH_TIMEOUT(!m_engine->activeModelID(), 5000);

        // Held by the chat: it stays.
        QCOMPARE(post(QStringLiteral("/v1/chat/completions"), chat(tinyModel)).status, 200);
        m_engine->holdForConversation(tinyModel);
        QTest::qWait(800);
        QCOMPARE(m_engine->activeModelID(), tinyModel);
    }

    void failedKeysMakeTheAddressWait()
    {
        QVERIFY(start());
        QList<int> statuses;
        for (int i = 0; i < 8; ++i)
            statuses << get(QStringLiteral("/v1/models"), {{"Authorization", "Bearer devine"}}, false).status;
        QCOMPARE(statuses.mid(0, 4), QList<int>(4, 401));
        QVERIFY(statuses.contains(429));
    }

    // Another account can open loopback connections too: a burst of silent ones, well past the
    // budget of the address, gives way to the rightful client instead of keeping it out.
    void silentConnectionsGiveWay()
    {
        QVERIFY(start());
        std::vector<std::unique_ptr<QTcpSocket>> silent;
        for (int i = 0; i < 3 * LocalApiServer::connectionsPerAddress; ++i) {
            silent.push_back(std::make_unique<QTcpSocket>());
            silent.back()->connectToHost(QHostAddress::LocalHost, quint16(m_api->port()));
            QVERIFY(silent.back()->waitForConnected(5000));
        }
        QTest::qWait(200); // every one of them reached the server's threads
        QCOMPARE(get(QStringLiteral("/v1/models")).status, 200);
        // A request under way is never the one that gives way.
        m_fake->set("FAKE_LLAMA_REPLY", "un deux trois quatre cinq six");
        m_fake->set("FAKE_LLAMA_CHUNK_DELAY_MS", "200");
        QNetworkReply *streaming = postLater(QStringLiteral("/v1/chat/completions"), chat(tinyModel));
        QSignalSpy bytes(streaming, &QNetworkReply::readyRead);
        QVERIFY(bytes.wait(20000));
        for (int i = 0; i < 2 * LocalApiServer::connectionsPerAddress; ++i) {
            silent.push_back(std::make_unique<QTcpSocket>());
            silent.back()->connectToHost(QHostAddress::LocalHost, quint16(m_api->port()));
            QVERIFY(silent.back()->waitForConnected(5000));
        }
        const Answer answer = finish(streaming);
        QCOMPARE(answer.status, 200);
        QVERIFY(answer.body.contains("data: [DONE]"));
    }

    void oversizedBodyIsRefusedBeforeItIsRead()
    {
        QVERIFY(start());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(m_api->port()));
        QVERIFY(socket.waitForConnected(5000));
        socket.write("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_api->port())
                     + "\r\nAuthorization: Bearer cle-de-test-0123456789\r\nContent-Type: application/json\r\n"
                       "Content-Length: 2000000000\r\n\r\n{\"model\":");
        QByteArray answer;
        while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
            answer += socket.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 413"), answer.constData());
        QVERIFY(engineRequests().isEmpty());
    }

    // Switched on and off at once (a double click on the switch): each stop returns, and the
    // port is free again.
    void stopRightAfterStartReturns()
    {
        for (int round = 0; round < 20; ++round) {
            QVERIFY(start());
            m_api->stop();
            QVERIFY(!m_api->isListening());
        }
    }

    void stoppingEndsRequestsUnderWay()
    {
        m_fake->set("FAKE_LLAMA_REPLY", "un deux trois quatre cinq six sept huit");
        m_fake->set("FAKE_LLAMA_CHUNK_DELAY_MS", "500");
        QVERIFY(start());
        QNetworkReply *reply = postLater(QStringLiteral("/v1/chat/completions"), chat(tinyModel));
        QSignalSpy bytes(reply, &QNetworkReply::readyRead);
        QVERIFY(bytes.wait(20000));
        m_api->stop();
        QVERIFY(!m_api->isListening());
        finish(reply);
        QTRY_VERIFY(m_fake->events().contains("client-disconnected"));
        QCOMPARE(m_engine->parallelSlots(), 1);
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestLocalApi)
#include "tst_local_api.moc"
