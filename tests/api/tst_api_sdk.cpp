// The local API as real clients see it: the official OpenAI and Anthropic libraries from the
// npm registry (pinned in tests/api/sdk, installed by tools/fetch-node-packages.sh), run by Node
// against Nimbrel's server in front of the stand-in engine. Each scenario of client.mjs prints
// one JSON line of what the library got.
#include "FakeEngine.h"
#include "TestMain.h"
#include "TinyEngine.h"
#include "TinyGguf.h"

#include "api/ApiEngineBroker.h"
#include "api/LocalApi.h"
#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "engine/EngineManager.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// The three ids are installed in this order before each test, and the models scenario expects the
// server to list them in the same order.
const QString tinyModel = QStringLiteral("tiny/Tiny-Instruct-GGUF");
const QString otherModel = QStringLiteral("autre/Autre-Instruct-GGUF");
const QString embeddingModel = QStringLiteral("Qwen/Qwen3-Embedding-0.6B-GGUF");
// Given both to the server and to the client's environment, so the two sides agree unless a
// scenario departs from it.
const QString key = QStringLiteral("nmb-cle-des-clients-0123456789");

using Check = std::function<void(const QJsonObject &)>;

} // namespace

// A Check travels through the test data table, which stores values by meta type. The macro
// specialises a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Check)

class TestApiSdk : public QObject
{
    Q_OBJECT

    QString m_node;
    QString m_sdk;
    std::unique_ptr<FakeEngine> m_fake;
    std::unique_ptr<ModelStore> m_store;
    std::unique_ptr<EngineManager> m_engine;
    std::unique_ptr<LocalApi> m_api;

    // Runs one scenario while the event loop turns (the server needs the main thread).
    QProcess *startScenario(const QString &scenario, const QString &modelId = tinyModel)
    {
        // The test object is the parent, so a process is still deleted when a failed check returns
        // before finish is reached.
        auto *node = new QProcess(this);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("NIMBREL_API_SDK_DIR"), m_sdk);
        // The address is known once serve has run, because the settings ask for port 0. A scenario
        // must therefore start after it.
        environment.insert(QStringLiteral("NIMBREL_API_BASE"), m_api->address());
        environment.insert(QStringLiteral("NIMBREL_API_KEY"), key);
        environment.insert(QStringLiteral("NIMBREL_API_MODEL"), modelId);
        environment.insert(QStringLiteral("NIMBREL_API_OTHER_MODEL"), otherModel);
        environment.insert(QStringLiteral("NIMBREL_API_EMBEDDING_MODEL"), embeddingModel);
        node->setProcessEnvironment(environment);
        // start returns at once. The caller gets a running process and must let the event loop
        // turn, or the client's requests stay unanswered.
        node->start(m_node, {QStringLiteral(NIMBREL_SDK_CLIENT), scenario});
        return node;
    }

    // Waits for the client to end, then returns the object on its last output line. The process is
    // scheduled for deletion, so the caller must not use it afterwards.
    static QJsonObject finish(QProcess *node)
    {
        // A process that has already ended emits no further signal, and waiting for one would cost
        // the full minute.
        if (node->state() != QProcess::NotRunning) {
            // The spy waits inside an event loop, which lets the server in this thread answer.
            // QProcess::waitForFinished would block that loop while the client waits for the
            // server.
            QSignalSpy done(node, &QProcess::finished);
            done.wait(60000);
        }
        const QByteArray output = node->readAllStandardOutput();
        // Earlier lines are ignored: "note\n{"status":200}\n" is trimmed, split, and gives the
        // object with status 200. With no output the split still yields one empty piece, so last()
        // is valid and the result is an empty object.
        const QJsonObject result = QJsonDocument::fromJson(output.trimmed().split('\n').last()).object();
        // This logs without failing the test. The caller's own comparison decides, and the
        // client's output is there to explain it.
        if (node->exitCode() != 0 || result.isEmpty())
            qWarning().noquote() << "client.mjs:" << output << node->readAllStandardError();
        node->deleteLater();
        return result;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_node = QStandardPaths::findExecutable(QStringLiteral("node"));
        m_sdk = qEnvironmentVariable("NIMBREL_API_SDK_DIR");
        // A skip in initTestCase skips every test of the class, so a machine without Node.js or
        // the packages reports no failures.
        if (m_node.isEmpty() || m_sdk.isEmpty() || !QDir(m_sdk).exists(QStringLiteral("node_modules")))
            QSKIP("Node.js ou les bibliothèques clientes manquent (NIMBREL_API_SDK_DIR : tools/fetch-node-packages.sh)");
    }

    void init()
    {
        TestSupport::clearSupportDirectory();
        m_fake = std::make_unique<FakeEngine>();
        // The models go in before the store is made, the same order as in the real engine's test,
        // which writes the registry first.
        QVERIFY(FakeEngine::installModels({tinyModel, otherModel, embeddingModel}));
        m_store = std::make_unique<ModelStore>();
        m_engine = std::make_unique<EngineManager>(m_fake->config());
        m_api = std::make_unique<LocalApi>(m_engine.get(), m_store.get());
        LocalApiSettings settings;
        settings.enabled = true;
        // Port 0 lets the system pick a free port, so runs side by side do not collide. The client
        // learns the choice from address().
        settings.port = 0;
        QVERIFY(m_api->serve(settings, key));
    }

    void cleanup()
    {
        m_api.reset();
        m_engine->stop();
        m_engine.reset();
        m_store.reset();
        m_fake.reset();
    }

    void scenarios_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QByteArray>("delayMs"); // between the stand-in's words
        QTest::addColumn<Check>("check");
        // The lambda keeps the pointer, not a copy of the text, so field must be a string literal
        // or something else that outlives the rows.
        const auto text = [](const char *field, const QString &expected) {
            return Check([field, expected](const QJsonObject &result) { QCOMPARE(result.value(QLatin1String(field)).toString(), expected); });
        };
        // A result without a status reads as 0, so it fails against any of the codes expected
        // here.
        const auto status = [](int expected) {
            return Check([expected](const QJsonObject &result) { QCOMPARE(result.value(QStringLiteral("status")).toInt(), expected); });
        };
        QTest::newRow("models") << "models" << QByteArray("5") << Check([](const QJsonObject &result) {
            QCOMPARE(result.value(QStringLiteral("ids")).toVariant().toStringList(), (QStringList{tinyModel, otherModel, embeddingModel}));
            QCOMPARE(result.value(QStringLiteral("retrieved")).toString(), tinyModel);
        });
        QTest::newRow("streamed chat") << "chat-stream" << QByteArray("5") << text("text", QStringLiteral("Bonjour !"));
        QTest::newRow("whole chat") << "chat-whole" << QByteArray("5") << Check([](const QJsonObject &result) {
            QCOMPARE(result.value(QStringLiteral("text")).toString(), QStringLiteral("Bonjour !"));
            QCOMPARE(result.value(QStringLiteral("finish")).toString(), QStringLiteral("stop"));
        });
        // The lookup of "ville" works on an object. Arguments left as a JSON string would give an
        // undefined value, which does not compare equal to Paris. "final" shows that the exchange
        // went on after the call.
        QTest::newRow("tools") << "tools" << QByteArray("5") << Check([](const QJsonObject &result) {
            const QJsonObject call = result.value(QStringLiteral("call")).toObject();
            QCOMPARE(call.value(QStringLiteral("name")).toString(), QStringLiteral("meteo"));
            QCOMPARE(call.value(QStringLiteral("arguments"))[QStringLiteral("ville")].toString(), QStringLiteral("Paris"));
            QVERIFY(result.value(QStringLiteral("final")).toString().startsWith(QStringLiteral("Résultat")));
        });
        QTest::newRow("embeddings") << "embeddings" << QByteArray("5") << Check([](const QJsonObject &result) {
            QCOMPARE(result.value(QStringLiteral("count")).toInt(), 2);
            QCOMPARE(result.value(QStringLiteral("dims")).toInt(), 64);
        });
        QTest::newRow("wrong key") << "bad-key" << QByteArray("5") << status(401);
        QTest::newRow("no key") << "no-key" << QByteArray("5") << status(401);
        // The message must name an installed model, so that the user of the client can see what to
        // ask for instead.
        QTest::newRow("unknown model") << "unknown-model" << QByteArray("5") << Check([](const QJsonObject &result) {
            QCOMPARE(result.value(QStringLiteral("status")).toInt(), 404);
            QCOMPARE(result.value(QStringLiteral("code")).toString(), QStringLiteral("model_not_found"));
            QVERIFY(result.value(QStringLiteral("message")).toString().contains(tinyModel));
        });
        // With 150 ms between words, answers last long enough for requests to pile up. How many
        // get through depends on timing, so the check asks for at least one 200, one 429 and one
        // retry delay.
        QTest::newRow("full queue") << "queue-full" << QByteArray("150") << Check([](const QJsonObject &result) {
            const QList<QVariant> statuses = result.value(QStringLiteral("statuses")).toArray().toVariantList();
            QVERIFY(statuses.contains(200));
            QVERIFY(statuses.contains(429));
            QVERIFY(!result.value(QStringLiteral("retryAfter")).toArray().isEmpty());
        });
        QTest::newRow("foreign host") << "foreign-host" << QByteArray("5") << status(403);
        // Anthropic's API says end_turn where the OpenAI one says stop, so the same reply must end
        // with a different word here.
        QTest::newRow("anthropic, streamed") << "anthropic-stream" << QByteArray("5") << Check([](const QJsonObject &result) {
            QCOMPARE(result.value(QStringLiteral("text")).toString(), QStringLiteral("Bonjour !"));
            QCOMPARE(result.value(QStringLiteral("stop")).toString(), QStringLiteral("end_turn"));
        });
        QTest::newRow("anthropic, whole") << "anthropic-whole" << QByteArray("5") << text("text", QStringLiteral("Bonjour !"));
        QTest::newRow("anthropic, wrong key") << "anthropic-bad-key" << QByteArray("5") << status(401);
        // Anthropic clients read the error's type, where the OpenAI row above looks at its code.
        QTest::newRow("anthropic, unknown model") << "anthropic-unknown-model" << QByteArray("5") << Check([](const QJsonObject &result) {
            QCOMPARE(result.value(QStringLiteral("status")).toInt(), 404);
            QCOMPARE(result.value(QStringLiteral("type")).toString(), QStringLiteral("not_found_error"));
        });
        // The exact count is left open. Any number above zero passes, and a missing field reads as
        // 0 and fails.
        QTest::newRow("anthropic, token count") << "anthropic-count" << QByteArray("5") << Check([](const QJsonObject &result) {
            QVERIFY(result.value(QStringLiteral("input_tokens")).toInt() > 0);
        });
    }
    void scenarios()
    {
        QFETCH(QString, scenario);
        QFETCH(QByteArray, delayMs);
        QFETCH(Check, check);
        // Set before the client starts, so the delay already holds for its first request.
        m_fake->set("FAKE_LLAMA_CHUNK_DELAY_MS", delayMs);
        const QJsonObject result = finish(startScenario(scenario));
        // Checked first so that an error caught by the client is shown in its own words, not as an
        // empty text or a status of 0.
        QVERIFY2(!result.contains(QStringLiteral("error")), qPrintable(result.value(QStringLiteral("error")).toString()));
        // A comparison that fails inside a Check returns from the Check alone, so this call stays
        // last: nothing after it could run on a bad result.
        check(result);
    }

    void abortedStreamEndsTheEnginesRequest()
    {
        // Ten words 400 ms apart make about four seconds of answer, which leaves room to abort in
        // the middle.
        m_fake->set("FAKE_LLAMA_REPLY", "un deux trois quatre cinq six sept huit neuf dix");
        m_fake->set("FAKE_LLAMA_CHUNK_DELAY_MS", "400");
        QProcess *node = startScenario(QStringLiteral("abort"));
        // The client lingers after its abort: the engine's request must end while it is still there.
        QByteArray said;
        // Reading empties the process's buffer, and the macro evaluates this expression again and
        // again, so the pieces are added up in said. The second condition ends the wait early if
        // the client exits without aborting.
        QTRY_VERIFY2_WITH_TIMEOUT((said += node->readAllStandardOutput()).contains("\"aborted\":true") || node->state() == QProcess::NotRunning,
                                  said.constData(), 30000);
        // The wait above also ends when the process stops, so this tells a real abort from an
        // early exit.
        QVERIFY2(said.contains("\"aborted\":true"), said.constData());
        // The limit is kept short so that the disconnection has to follow from the abort, not from
        // the answer running to its end.
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->events().contains("client-disconnected"), 1500);
        QSignalSpy done(node, &QProcess::finished);
        QVERIFY(node->state() == QProcess::NotRunning || done.wait(30000));
    }

    void secondModelWaitsForTheChatsAnswer()
    {
        // The chat's model, answering.
        QCoro::waitFor(m_engine->load(FakeEngine::makeModel(tinyModel)));
        m_engine->holdForConversation(tinyModel);
        // This object stands for an answer in progress: the engine counts as busy until it is
        // reset.
        auto answering = std::make_unique<EngineAnswer>(m_engine.get());
        QProcess *node = startScenario(QStringLiteral("second-model"));
        // qWait keeps the event loop turning, so the server can receive the request during this
        // second. A plain sleep would prove nothing, as the request would not be handled.
        QTest::qWait(1000);
        QCOMPARE(node->state(), QProcess::Running);
        // The waiting request must not have replaced the chat's model while its answer was still
        // running.
        QCOMPARE(m_engine->activeModelID(), tinyModel);
        // Ends the chat's answer, which is what lets the waiting request load its own model and
        // finish.
        answering.reset();
        const QJsonObject result = finish(node);
        QCOMPARE(result.value(QStringLiteral("status")).toInt(), 200);
        QCOMPARE(result.value(QStringLiteral("text")).toString(), QStringLiteral("Bonjour !"));
        // The chat says an application replaced its model.
        QCOMPARE(m_engine->activeModelID(), otherModel);
        QCOMPARE(m_engine->requester(), ApiEngineBroker::requesterName());
    }

    // The same libraries in front of the real llama-server and the tiny model: the answer comes
    // through whole, and names the model by its library id, as the client asked for it.
    void realEngineAnswersThroughTheLibraries()
    {
        const QString server = qEnvironmentVariable("NIMBREL_LLAMA_SERVER");
        if (server.isEmpty())
            QSKIP("NIMBREL_LLAMA_SERVER is not set: run through ./nimbrel test, which builds the engine");
        m_api.reset();
        m_engine.reset();
        m_store.reset();
        const TinyEngine carried(server);
        QVERIFY(carried.ready);
        QFile registry(AppPaths::registryURL());
        QVERIFY(registry.open(QIODevice::WriteOnly));
        registry.write(QJsonDocument(QJsonArray{carried.model.toJson()}).toJson(QJsonDocument::Compact));
        // Closing flushes the registry to disk. The store made next would otherwise risk reading
        // an incomplete file.
        registry.close();
        m_store = std::make_unique<ModelStore>();
        m_engine = std::make_unique<EngineManager>(carried.config);
        m_api = std::make_unique<LocalApi>(m_engine.get(), m_store.get());
        LocalApiSettings settings;
        settings.enabled = true;
        settings.port = 0;
        QVERIFY(m_api->serve(settings, key));

        for (const char *scenario : {"chat-stream", "chat-whole", "anthropic-stream", "anthropic-whole"}) {
            // The model id is passed explicitly because the default one is not in the registry
            // written above.
            const QJsonObject result = finish(startScenario(QString::fromLatin1(scenario), carried.model.id));
            QVERIFY2(!result.contains(QStringLiteral("error")), scenario);
            // Both sides are trimmed, so white space around the reply does not count. The words
            // themselves must match whether streamed or whole, in both APIs.
            QCOMPARE(result.value(QStringLiteral("text")).toString().trimmed(), TinyGguf::expectedReply().trimmed());
            QCOMPARE(result.value(QStringLiteral("model")).toString(), carried.model.id);
        }
        // The unknown model and the wrong key are refused in front of the real engine too.
        QCOMPARE(finish(startScenario(QStringLiteral("unknown-model"), carried.model.id)).value(QStringLiteral("status")).toInt(), 404);
        QCOMPARE(finish(startScenario(QStringLiteral("bad-key"), carried.model.id)).value(QStringLiteral("status")).toInt(), 401);
        m_api.reset();
        // Stopped here while carried, a local of this test, still exists. The manager itself is
        // kept, since cleanup calls stop on it again.
        m_engine->stop();
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestApiSdk)
#include "tst_api_sdk.moc"
