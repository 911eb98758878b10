// The real llama-server (NIMBREL_LLAMA_SERVER, exported by `./nimbrel test`) on the tiny
// deterministic model, driven by Nimbrel's own code: the engine manager and the chat client,
// then the whole application in its smoke-check mode.
#include "FakeEngine.h"
#include "TestMain.h"
#include "TinyGguf.h"

#include "catalogue/ModelStore.h"
#include "chat/ChatService.h"
#include "core/AppPaths.h"
#include "engine/EngineManager.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// Empty when the variable is unset, which initTestCase turns into a skip; the helpers below take
// the path as usable without checking it again.
QString realServer()
{
    return qEnvironmentVariable("NIMBREL_LLAMA_SERVER");
}

// The id and file name reappear as literals in the report that smokeCheckOfTheWholeApplication
// expects, so a change here has to be made there too.
LocalModel tinyModel()
{
    return LocalModel{QStringLiteral("nimbrel-tests/Tiny-Instruct-GGUF"), QStringLiteral("Tiny-Instruct-GGUF"),
                      QStringLiteral("nimbrel-tests"), QStringLiteral("tiny-F32.gguf"), 1599168,
                      QStringLiteral("F32"), QDateTime::currentDateTimeUtc()};
}

// The tiny model written where an installation would have put it.
LocalModel installTinyModel()
{
    const LocalModel model = tinyModel();
    // The directory has to exist before the file can be written into it. Neither result is looked
    // at here, so each caller asserts model.existsOnDisk() before going on.
    QDir().mkpath(model.directory());
    TinyGguf::write(model.fileURL());
    return model;
}

// An application directory carrying the real engine as Engine/llama-server.
bool carryEngine(const QTemporaryDir &app)
{
    // QFile::link does not replace an existing file, so this works once per directory; each test
    // passes a fresh QTemporaryDir.
    return QDir(app.path()).mkpath(QStringLiteral("Engine"))
           && QFile::link(realServer(), app.filePath(QStringLiteral("Engine/llama-server")));
}

// Servers still running on a model file of this directory tree.
int serversUsing(const QString &path)
{
    // Matches the path as raw bytes anywhere in a process's command line, whatever the program is.
    // A process that ends between the listing and the open is simply not counted, and neither is a
    // zombie, whose cmdline reads empty.
    int count = 0;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs);
    for (const QString &pid : pids) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(path.toUtf8()))
            ++count;
    }
    return count;
}

// Takes the stream by value so that it lives in the coroutine for as long as fragments are
// awaited. An error replaces any text already received, which lets a test compare success and
// failure alike as one string.
QCoro::Task<QString> collect(ChatStream stream)
{
    QString text;
    while (std::optional<QString> fragment = co_await stream.next())
        text += *fragment;
    co_return stream.error() ? QStringLiteral("erreur : ") + stream.error()->description() : text;
}

} // namespace

// Three levels of the same path: the engine manager and chat client in this process, a separate
// process holding the engine that gets killed, and the application binary itself. Each test
// installs the tiny model first, and each ends by counting the servers that still have its file on
// their command line.
class TestAppE2E : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase skips every test of the class, not just this function.
        if (realServer().isEmpty())
            QSKIP("NIMBREL_LLAMA_SERVER is not set: run through ./nimbrel test, which builds the engine");
        QVERIFY2(QFileInfo(realServer()).isExecutable(), qPrintable(realServer()));
    }

    // Runs before each test function, so none starts from what an earlier one left in the support
    // directory.
    void init() { TestSupport::clearSupportDirectory(); }

    void engineAndChatClientStreamTheTinyModel()
    {
        const LocalModel model = installTinyModel();
        QVERIFY(model.existsOnDisk());
        QTemporaryDir app;
        QVERIFY(carryEngine(app));
        EngineConfig config = EngineConfig::defaults();
        config.applicationDir = app.path();
        EngineManager engine(config);

        QVERIFY(QCoro::waitFor(engine.load(model)));
        QCOMPARE(engine.state(), EngineState::running(model.id));
        QVERIFY(!engine.hasVision());

        const QList<ChatMessage> conversation{ChatMessage::system(QStringLiteral("Tu es concis.")),
                                              ChatMessage::user(QStringLiteral("Salut, ça va ?"))};
        // The URL is dereferenced only after the running state has been asserted above.
        const QString answer = QCoro::waitFor(collect(
            ChatService::streamReply(conversation, *engine.chatURL(), engine.hasVision(), engine.apiKey())));
        QCOMPARE(answer, TinyGguf::expectedReply());

        // The server guards its chat endpoint with the engine's key.
        const QString refused = QCoro::waitFor(collect(ChatService::streamReply(conversation, *engine.chatURL())));
        // This request differs from the accepted one only in its omitted vision and key arguments.
        QCOMPARE(refused, QStringLiteral("erreur : Le modèle a renvoyé une erreur (code 401)."));

        engine.stop();
        // Counted once, without polling: the server must already be gone when stop() returns.
        QCOMPARE(serversUsing(model.fileURL()), 0);
    }

    void killedApplicationLeavesNoServer()
    {
        const LocalModel model = installTinyModel();
        QVERIFY(model.existsOnDisk());
        QTemporaryDir app;
        QVERIFY(carryEngine(app));

        QProcess holder;
        holder.start(QStringLiteral(NIMBREL_ENGINE_HOLDER), {app.path(), model.id, model.fileName});
        QVERIFY(holder.waitForReadyRead(60000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("running"));
        // The holder was given the model's id and bare file name, not its full path, so it does
        // not match and the one process counted is the server.
        QCOMPARE(serversUsing(model.fileURL()), 1);

        holder.kill(); // SIGKILL: no quit handler runs
        QVERIFY(holder.waitForFinished(5000));
        // The holder's end does not mean the server has ended yet, so the count is polled for up
        // to ten seconds.
        QTRY_COMPARE_WITH_TIMEOUT(serversUsing(model.fileURL()), 0, 10000);
    }

    void smokeCheckOfTheWholeApplication()
    {
        const LocalModel model = installTinyModel();
        QVERIFY(model.existsOnDisk());
        // The application runs as its own process and is handed no LocalModel, so the model is
        // listed in the registry, closed before the launch so that the content is on disk.
        QFile registry(AppPaths::registryURL());
        QVERIFY(registry.open(QIODevice::WriteOnly));
        registry.write(QJsonDocument(QJsonArray{model.toJson()}).toJson(QJsonDocument::Compact));
        registry.close();
        // The engine where a download would have put it. A build that carries its own engine
        // (build/Engine/llama-server, put there by ./nimbrel) runs that one first.
        const QString downloaded = QDir(AppPaths::engineDir()).filePath(QStringLiteral("llama-b8967/llama-server"));
        QDir().mkpath(QFileInfo(downloaded).path());
        QVERIFY(QFile::link(realServer(), downloaded));
        const QString carried = QFileInfo(QStringLiteral(NIMBREL_APP_BINARY)).canonicalPath()
                                + QStringLiteral("/Engine/llama-server");
        // The report names the engine that ran, so the expected path follows the same preference:
        // the carried one if executable, otherwise the link made above.
        const QString exe = QFileInfo(carried).isExecutable() ? carried : downloaded;

        QTemporaryDir out;
        const QString reportPath = out.filePath(QStringLiteral("smoke.txt"));
        QProcess nimbrel;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("NIMBREL_SMOKE_MODEL"), QStringLiteral("tiny"));
        environment.insert(QStringLiteral("NIMBREL_SMOKE_OUT"), reportPath);
        nimbrel.setProcessEnvironment(environment);
        // Standard error joins standard output, so the search for the report line covers both and
        // a failure prints everything.
        nimbrel.setProcessChannelMode(QProcess::MergedChannels);
        nimbrel.start(QStringLiteral(NIMBREL_APP_BINARY), {});
        QVERIFY(nimbrel.waitForFinished(120000));
        const QString output = QString::fromUtf8(nimbrel.readAll());
        QCOMPARE(nimbrel.exitCode(), 0);
        QVERIFY2(output.contains(QStringLiteral("[smoke] rapport : ") + reportPath), qPrintable(output));

        QFile report(reportPath);
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(report.readAll()).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 11); // ten lines, each ending with a line feed
        QCOMPARE(lines.at(0), QStringLiteral("Nimbrel — smoke test"));
        QCOMPARE(lines.at(1), QStringLiteral("modèle          : nimbrel-tests/Tiny-Instruct-GGUF — tiny-F32.gguf"));
        QCOMPARE(lines.at(2), QStringLiteral("moteur          : ") + exe);
        // Timings change from run to run, so only the fixed text around them is compared; the line
        // at index 7 is not checked.
        QVERIFY(lines.at(3).startsWith(QStringLiteral("chargement      : OK en ")));
        QCOMPARE(lines.at(4), QStringLiteral("état            : running(\"nimbrel-tests/Tiny-Instruct-GGUF\")"));
        QVERIFY2(lines.at(5).startsWith(QStringLiteral("calcul          : Processeur : ")), qPrintable(lines.at(5)));
        QVERIFY(lines.at(6).startsWith(QStringLiteral("premier fragment: ")) && lines.at(6).endsWith(QStringLiteral(" s")));
        QCOMPARE(lines.at(8), QStringLiteral("réponse         : ") + TinyGguf::expectedReply());
        QCOMPARE(lines.at(9), QStringLiteral("RÉSULTAT        : OK"));
        // Quitting stopped the server.
        QCOMPARE(serversUsing(model.fileURL()), 0);
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestAppE2E)
#include "tst_app_e2e.moc"
