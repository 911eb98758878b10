// Runs the real llama-server with Nimbrel's serving command line on the tiny deterministic model,
// and checks the two endpoints the application relies on: /health and the streamed chat
// completion. The server comes from NIMBREL_LLAMA_SERVER (exported by `./nimbrel test`).
#include "OtherAccount.h"
#include "ServerCensus.h"
#include "TestMain.h"
#include "TinyGguf.h"

#include "chat/ChatService.h"
#include "core/AppPaths.h"
#include "engine/EngineManager.h"
#include "engine/ServerContract.h"
#include "machines/MachinePool.h"
#include "machines/MachineSharing.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <memory>

namespace {

constexpr int loadTimeoutMs = 60000;
constexpr int replyTimeoutMs = 60000;
constexpr int pollPauseMs = 50;

int freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const int port = probe.serverPort();
    probe.close();
    return port;
}

// Waits for the reply to finish; false on timeout.
bool waitFinished(QNetworkReply *reply, int timeoutMs)
{
    if (reply->isFinished())
        return true;
    QSignalSpy finished(reply, &QNetworkReply::finished);
    return finished.wait(timeoutMs);
}

// What an event stream carried, cut into its "data:" lines.
struct Stream
{
    QString content;     // choices[0].delta.content, concatenated
    QString reasoning;   // choices[0].delta.reasoning_content / reasoning, concatenated
    int contentChunks = 0;
    bool doneLast = false;  // "[DONE]" was the last data line
    QStringList problems;   // lines that are not what the contract promises
};

Stream parseEventStream(const QByteArray &body)
{
    Stream stream;
    bool done = false;
    const QList<QByteArray> lines = body.split('\n');
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.startsWith("data:"))
            continue;
        if (done)
            stream.problems << QStringLiteral("data after [DONE]: ") + QString::fromUtf8(line);
        const QByteArray payload = line.mid(5).trimmed();
        if (payload == "[DONE]") {
            done = true;
            continue;
        }
        QJsonParseError error;
        const QJsonDocument chunk = QJsonDocument::fromJson(payload, &error);
        if (!chunk.isObject()) {
            stream.problems << QStringLiteral("not a JSON object: ") + QString::fromUtf8(payload);
            continue;
        }
        const QJsonObject delta = chunk[QLatin1String("choices")][0][QLatin1String("delta")].toObject();
        const QString piece = delta[QLatin1String("content")].toString();
        if (!piece.isEmpty()) {
            stream.content += piece;
            ++stream.contentChunks;
        }
        stream.reasoning += delta[QLatin1String("reasoning_content")].toString();
        stream.reasoning += delta[QLatin1String("reasoning")].toString();
    }
    stream.doneLast = done;
    return stream;
}

// An application directory `app` whose Engine/ folder the test fills (a link to the real
// engine, or a script that starts it), as the engine manager's configuration.
EngineConfig carriedIn(const QTemporaryDir &app)
{
    QDir(app.path()).mkpath(QStringLiteral("Engine"));
    EngineConfig config = EngineConfig::defaults();
    config.applicationDir = app.path();
    return config;
}

// The tiny model written where an installation of `id` puts it; no id when it cannot be.
LocalModel installTiny(const QString &id)
{
    const LocalModel model{id, id.section(QLatin1Char('/'), -1), QStringLiteral("tiny"), QStringLiteral("tiny.gguf"), 0,
                           QStringLiteral("F32"), QDateTime::currentDateTimeUtc()};
    QDir().mkpath(model.directory());
    return TinyGguf::write(model.fileURL()) ? model : LocalModel{};
}

// The running model's answer to "Salut" through Nimbrel's chat client, or the stream's error.
QString greet(EngineManager &engine)
{
    ChatStream stream = ChatService::streamReply({ChatMessage::user(QStringLiteral("Salut"))}, *engine.chatURL(), false,
                                                 engine.apiKey());
    QString answer;
    while (std::optional<QString> fragment = QCoro::waitFor(stream.next()))
        answer += *fragment;
    return stream.error() ? QStringLiteral("erreur : ") + stream.error()->description() : answer;
}

} // namespace

class TestEngineE2E : public QObject
{
    Q_OBJECT

public:
    ~TestEngineE2E() override { stopServer(); }

private:
    QString m_executable;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_server;
    QString m_baseURL;
    QNetworkAccessManager m_network;

    QString serverLog() const
    {
        return m_server ? QString::fromLocal8Bit(m_server->readAll()) : QString();
    }

    // SIGTERM, then SIGKILL if the server is still alive, so no test run leaves one behind.
    void stopServer()
    {
        if (!m_server)
            return;
        if (m_server->state() != QProcess::NotRunning) {
            m_server->terminate();
            if (!m_server->waitForFinished(1500)) {
                m_server->kill();
                m_server->waitForFinished(5000);
            }
        }
        m_server.reset();
    }

    // GET /health until it answers 200; the server's exit or the deadline ends the wait.
    bool waitHealthy(int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        const QUrl url(m_baseURL + QStringLiteral("/health"));
        while (!deadline.hasExpired()) {
            std::unique_ptr<QNetworkReply> reply(m_network.get(QNetworkRequest(url)));
            if (!waitFinished(reply.get(), int(qMax<qint64>(1, deadline.remainingTime()))))
                return false;
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
                return true;
            if (m_server->state() == QProcess::NotRunning)
                return false;
            QTest::qWait(pollPauseMs);
        }
        return false;
    }

    QByteArray streamChat(const QJsonArray &messages, int *status)
    {
        QNetworkRequest request(QUrl(m_baseURL + QStringLiteral("/v1/chat/completions")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        const QJsonObject body{
            {QStringLiteral("model"), QStringLiteral("tiny")},
            {QStringLiteral("messages"), messages},
            {QStringLiteral("stream"), true},
            {QStringLiteral("max_tokens"), 512},
            {QStringLiteral("temperature"), 0.7},
        };
        std::unique_ptr<QNetworkReply> reply(
            m_network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
        QByteArray received;
        connect(reply.get(), &QIODevice::readyRead, this, [&] { received += reply->readAll(); });
        const bool finished = waitFinished(reply.get(), replyTimeoutMs);
        received += reply->readAll();
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (!finished)
            reply->abort();
        return received;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_executable = qEnvironmentVariable("NIMBREL_LLAMA_SERVER");
        if (m_executable.isEmpty())
            QSKIP("NIMBREL_LLAMA_SERVER is not set: run `./nimbrel test`, which builds the real "
                  "llama-server and exports its path, to run the end-to-end engine tests");
        const QFileInfo executable(m_executable);
        QVERIFY2(executable.isExecutable(), qPrintable(m_executable + QStringLiteral(" is not an executable file")));

        QVERIFY(m_dir.isValid());
        const QString modelPath = m_dir.filePath(QStringLiteral("tiny.gguf"));
        QVERIFY(TinyGguf::write(modelPath));

        const int port = freeLoopbackPort();
        QVERIFY(port > 0);
        m_baseURL = ServerContract::baseURL(port);

        m_server = std::make_unique<QProcess>();
        m_server->setProgram(executable.absoluteFilePath());
        m_server->setArguments(ServerContract::servingArguments(
            modelPath, port, qMax(1, QThread::idealThreadCount()), /*useGPU*/ false));
        m_server->setWorkingDirectory(executable.absolutePath());
        m_server->setProcessChannelMode(QProcess::MergedChannels);

        QElapsedTimer loading;
        loading.start();
        m_server->start();
        QVERIFY2(m_server->waitForStarted(10000), qPrintable(m_server->errorString()));
        QVERIFY2(waitHealthy(loadTimeoutMs), qPrintable(QStringLiteral("llama-server never became healthy:\n") + serverLog()));
        qInfo("tiny model loaded and healthy after %lld ms", loading.elapsed());
    }

    void cleanupTestCase() { stopServer(); }

    void chatStreamsTheModelsAnswerThenDone_data()
    {
        QTest::addColumn<QJsonArray>("messages");
        const auto message = [](const char *role, const QString &content) {
            return QJsonObject{{QStringLiteral("role"), QLatin1String(role)}, {QStringLiteral("content"), content}};
        };
        QTest::newRow("greeting") << QJsonArray{message("user", QStringLiteral("Salut"))};
        // A second request on the single slot, with a system prompt and text that the
        // vocabulary can only spell with byte tokens.
        QTest::newRow("system prompt and accents")
            << QJsonArray{message("system", QStringLiteral("Réponds en français.")),
                          message("user", QStringLiteral("Ça va ? 🙂\nDis-moi qui tu es."))};
    }

    void chatStreamsTheModelsAnswerThenDone()
    {
        QFETCH(QJsonArray, messages);

        QElapsedTimer answering;
        answering.start();
        int status = 0;
        const QByteArray body = streamChat(messages, &status);
        qInfo("answer streamed in %lld ms", answering.elapsed());

        QCOMPARE(status, 200);
        const Stream stream = parseEventStream(body);
        QVERIFY2(stream.problems.isEmpty(), qPrintable(stream.problems.join(QLatin1Char('\n'))));
        QCOMPARE(stream.content, TinyGguf::expectedReply());
        // One chunk per generated word piece: the answer really arrives as a stream.
        QVERIFY2(stream.contentChunks > 1, body.constData());
        QVERIFY2(stream.reasoning.isEmpty(), qPrintable(stream.reasoning));
        QVERIFY2(stream.doneLast, body.constData());
        QCOMPARE(m_server->state(), QProcess::Running);
    }

    // The carried engine picks the CPU variant the processor can run: under qemu emulating a
    // Westmere (SSE 4.2, no AVX) the tiny model still answers, through the engine manager.
    void answersOnAProcessorWithoutAvx()
    {
#if !defined(__x86_64__)
        QSKIP("x86-64 only");
#endif
        const QString qemu = QStandardPaths::findExecutable(QStringLiteral("qemu-x86_64"));
        QVERIFY2(!qemu.isEmpty(), "qemu-x86_64 missing: ./nimbrel setup installs qemu-user");
        QTemporaryDir app;
        const EngineConfig config = carriedIn(app);
        QFile wrapper(app.filePath(QStringLiteral("Engine/llama-server")));
        QVERIFY(wrapper.open(QIODevice::WriteOnly));
        wrapper.write("#!/bin/sh\nexec " + qemu.toUtf8() + " -cpu Westmere '" + m_executable.toUtf8() + "' \"$@\"\n");
        wrapper.close();
        wrapper.setPermissions(wrapper.permissions() | QFileDevice::ExeOwner);
        const LocalModel tiny = installTiny(QStringLiteral("tiny/westmere"));
        QVERIFY(!tiny.id.isEmpty());
        EngineManager engine(config);

        QVERIFY2(QCoro::waitFor(engine.load(tiny)), qPrintable(engine.state().message));
        QCOMPARE(greet(engine), TinyGguf::expectedReply());
        engine.stop();
    }

    // Where the engine manager places the tiny model, and that it answers the same there: on
    // Mesa's software Vulkan device (a real Vulkan device that ggml uses only when named), and
    // on the processor when no Vulkan device exists at all.
    void placesTheModel_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("placement");
        QTest::newRow("Vulkan on llvmpipe") << QByteArray("GGML_VK_VISIBLE_DEVICES") << QByteArray("0")
                                            << "Carte graphique : llvmpipe";
        QTest::newRow("no Vulkan device") << QByteArray("VK_ICD_FILENAMES") << QByteArray("/nonexistent.json")
                                          << "Processeur : ";
    }

    void placesTheModel()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        QFETCH(QString, placement);
        if (variable == "GGML_VK_VISIBLE_DEVICES" && !QFileInfo::exists(QStringLiteral("/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"))
            && !QFileInfo::exists(QStringLiteral("/usr/share/vulkan/icd.d/lvp_icd.aarch64.json")))
            QFAIL("Mesa's llvmpipe Vulkan driver missing: ./nimbrel setup installs mesa-vulkan-drivers");
        qputenv(variable.constData(), value);
        const auto restore = qScopeGuard([variable] { qunsetenv(variable.constData()); });
        QTemporaryDir app;
        const EngineConfig config = carriedIn(app);
        QVERIFY(QFile::link(m_executable, app.filePath(QStringLiteral("Engine/llama-server"))));
        const LocalModel tiny = installTiny(QStringLiteral("tiny/placed"));
        QVERIFY(!tiny.id.isEmpty());
        EngineManager engine(config);

        QVERIFY2(QCoro::waitFor(engine.load(tiny)), qPrintable(engine.state().message));
        QVERIFY2(engine.placement().startsWith(placement), qPrintable(engine.placement()));
        QCOMPARE(greet(engine), TinyGguf::expectedReply());
        engine.stop();
    }

    // Two helper computers on loopback, each sharing its worker behind its own pairing code:
    // the model's layers go to them ("--rpc" through the forwarders), and it answers as on one.
    void placesLayersOnOtherComputers()
    {
        const QString rpcServer = QFileInfo(m_executable).dir().filePath(QStringLiteral("rpc-server"));
        if (!QFileInfo(rpcServer).isExecutable())
            QFAIL("no rpc-server beside llama-server: ./nimbrel engine builds it");
        qputenv("VK_ICD_FILENAMES", "/nonexistent.json"); // the processor attempt: the workers' devices only
        const auto restore = qScopeGuard([] { qunsetenv("VK_ICD_FILENAMES"); });
        MachineSharing atelier(rpcServer);
        MachineSharing salon(rpcServer);
        atelier.setName(QStringLiteral("atelier"));
        salon.setName(QStringLiteral("salon"));
        for (MachineSharing *sharing : {&atelier, &salon})
            QVERIFY2(QCoro::waitFor(sharing->start(QStringLiteral("127.0.0.1:%1").arg(freeLoopbackPort()))), qPrintable(sharing->error()));
        MachinePool machines(QStringLiteral("bureau"));
        for (MachineSharing *sharing : {&atelier, &salon})
            QVERIFY(machines.add(sharing->addresses().first(), sharing->code()));

        QTemporaryDir app;
        const EngineConfig config = carriedIn(app);
        QVERIFY(QFile::link(m_executable, app.filePath(QStringLiteral("Engine/llama-server"))));
        const LocalModel tiny = installTiny(QStringLiteral("tiny/spread"));
        QVERIFY(!tiny.id.isEmpty());
        EngineManager engine(config);
        machines.serve(&engine);

        QVERIFY2(QCoro::waitFor(engine.load(tiny)), qPrintable(engine.state().message));
        QCOMPARE(greet(engine), TinyGguf::expectedReply());
        QFile log(AppPaths::serverLogURL());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray written = log.readAll();
        log.close();
        QVERIFY2(written.contains("RPC0") && written.contains("RPC1"), written.right(3000).constData());
        // While the model uses them, another account of this computer reaches neither worker
        // nor forwarder: only the pairing listeners face others, and they ask for the code.
        if (const QString why = OtherAccount::unavailable(); why.isEmpty()) {
            const qint64 self = QCoreApplication::applicationPid();
            const QList<qint64> workers = OtherAccount::children(self, QByteArrayLiteral("rpc-server\0-H\0"));
            QCOMPARE(workers.size(), 2);
            QSet<quint16> pairing;
            for (MachineSharing *sharing : {&atelier, &salon})
                pairing << sharing->addresses().first().section(u':', -1).toUShort();
            const QList<OtherAccount::Listening> sockets = OtherAccount::listeningSockets(QList<qint64>{self} + workers, pairing);
            QStringList listed;
            for (const OtherAccount::Listening &socket : sockets)
                listed << socket.text();
            for (qint64 pid : QList<qint64>{self} + workers) // each worker's socket, this process's two forwarders
                QVERIFY2(std::count_if(sockets.begin(), sockets.end(), [pid](const auto &socket) { return socket.pid == pid; })
                             >= (pid == self ? 2 : 1),
                         qPrintable(listed.join(u'\n')));
            const QString exposed = OtherAccount::exposure(sockets);
            QVERIFY2(exposed.isEmpty(), qPrintable(exposed));
        } else {
            qInfo("the probe as another account is left out: %s", qPrintable(why));
        }
        for (const MachineStatus &machine : machines.machines()) {
            QCOMPARE(machine.state, MachineForwarder::State::Connected);
            // The worker's own device, read through the link.
            QCOMPARE(machine.info.devices.size(), 1);
            QCOMPARE(machine.info.devices.first().name, QStringLiteral("CPU"));
            QVERIFY(machine.info.devices.first().freeBytes > 0);
        }
        // The tiny model's two layers by free memory, which the three read from this computer's
        // at moments apart: one layer each on the two that had a few bytes more.
        const QString spread = engine.spread();
        QVERIFY2(QStringList({QStringLiteral("Sur 2 machines : cet ordinateur 1 couche, atelier 1"),
                              QStringLiteral("Sur 2 machines : cet ordinateur 1 couche, salon 1"),
                              QStringLiteral("Sur 2 machines : atelier 1 couche, salon 1")})
                     .contains(spread),
                 qPrintable(spread));
        QVERIFY(engine.skippedMachines().isEmpty());
        // The smoke report's lines: each machine with the device the server saw through it.
        const QStringList used = machines.inUse(QString::fromUtf8(written));
        QCOMPARE(used.size(), 2);
        for (qsizetype i = 0; i < used.size(); ++i)
            QVERIFY2(QRegularExpression(QStringLiteral("^%1 — Connectée, RPC%2 \\(\\d+ Mio libres\\)$")
                                            .arg(QRegularExpression::escape(machines.machines().at(i).entry.address))
                                            .arg(i))
                         .match(used.at(i))
                         .hasMatch(),
                     qPrintable(used.at(i)));

        // One machine goes away: the server is stopped at once (it would abort), the reason
        // names the machine, and the next load runs on the other one.
        salon.stop();
        QTRY_COMPARE_WITH_TIMEOUT(engine.state().kind, EngineState::Kind::Failed, 10000);
        QVERIFY2(engine.state().message.contains(QStringLiteral("la machine de calcul « salon » ne répond plus")),
                 qPrintable(engine.state().message));
        QCOMPARE(machines.machines().at(1).state, MachineForwarder::State::Unreachable);
        QVERIFY2(QCoro::waitFor(engine.load(tiny)), qPrintable(engine.state().message));
        QCOMPARE(greet(engine), TinyGguf::expectedReply());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("machine de calcul ignorée : salon (Injoignable)"));
        QCOMPARE(engine.skippedMachines(), QStringList{QStringLiteral("salon (Injoignable)")});
        QCOMPARE(engine.spread(), QStringLiteral("Sur 2 machines : cet ordinateur 1 couche, atelier 1"));
        // The server goes before the worker it uses.
        engine.stop();
    }

    void overlappingLoadsKeepOneRealServer()
    {
        // The engine carried beside the application; two models, the second asked for while
        // the first is still loading.
        QTemporaryDir app;
        const EngineConfig config = carriedIn(app);
        QVERIFY(QFile::link(m_executable, app.filePath(QStringLiteral("Engine/llama-server"))));
        QList<LocalModel> models;
        for (const QString &id : {QStringLiteral("tiny/one"), QStringLiteral("tiny/two")}) {
            models << installTiny(id);
            QVERIFY(!models.last().id.isEmpty());
        }
        const QByteArray ours = AppPaths::support().toUtf8();
        EngineManager engine(config);
        ServerCensus census(ours);

        QCoro::Task<bool> first = engine.load(models.at(0));
        QTRY_VERIFY(!ServerCensus::liveServers(ours).isEmpty());
        QCoro::Task<bool> second = engine.load(models.at(1));
        QVERIFY(!QCoro::waitFor(first));
        QVERIFY(QCoro::waitFor(second));

        QCOMPARE(engine.state(), EngineState::running(QStringLiteral("tiny/two")));
        const QMap<qint64, QByteArray> servers = ServerCensus::liveServers(ours);
        QCOMPARE(servers.size(), 1);
        QVERIFY(servers.first().contains(models.at(1).fileURL().toUtf8() + '\0'));
        std::unique_ptr<QNetworkReply> health(m_network.get(QNetworkRequest(QUrl(*engine.chatURL() + QStringLiteral("/health")))));
        QVERIFY(waitFinished(health.get(), replyTimeoutMs));
        QCOMPARE(health->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);

        engine.stop();
        QCOMPARE(census.finish(), 1);
        QVERIFY(ServerCensus::liveServers(ours).isEmpty());
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestEngineE2E)
#include "tst_engine_e2e.moc"
