// The application's quit path when a signal asks it to quit: the executable itself, under the
// offscreen platform, with an agent that starts at launch against the stand-in model server.
#include "FakeEngine.h"
#include "MarkedProcesses.h"
#include "TestMain.h"

#include "agents/AgentStore.h"
#include "core/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <csignal>

class TestQuit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { TestSupport::clearSupportDirectory(); }

    // A logout, a shutdown, `kill`, Ctrl+C: the window's quit path, so what the agent's command
    // left in the background ends with Nimbrel instead of going on after it.
    void signalsQuitLikeTheWindow_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void signalsQuitLikeTheWindow()
    {
        QFETCH(int, signal);
        FakeEngine fake;
        QTemporaryDir scratch;
        const QString first = scratch.filePath(QStringLiteral("A"));
        const QString late = scratch.filePath(QStringLiteral("B"));

        // The executable in an application directory of its own, beside the stand-in engine
        // (Engine/llama-server) and the keeper, where the installed layout puts them.
        const QString app = fake.config().applicationDir;
        const QString binary = QDir(app).filePath(QStringLiteral("nimbrel"));
        QVERIFY(QFile::copy(QStringLiteral(NIMBREL_APP_BINARY), binary));
        QVERIFY(QFile::link(qEnvironmentVariable("NIMBREL_KEEPER"), QDir(app).filePath(QStringLiteral("nimbrel-keeper"))));

        const LocalModel model = FakeEngine::makeModel(QStringLiteral("tiny/Agent-GGUF"));
        QDir().mkpath(AppPaths::support());
        QFile registry(AppPaths::registryURL());
        QVERIFY(registry.open(QIODevice::WriteOnly));
        registry.write(QJsonDocument(QJsonArray{model.toJson()}).toJson());
        registry.close();
        {
            AgentStore agents;
            agents.add(Agent{.name = QStringLiteral("Veille"), .mission = QStringLiteral("Surveille."), .modelID = model.id,
                             .trigger = AgentTrigger::onLaunch(), .allowsShell = true, .asksApproval = false});
        }
        const QString replies = scratch.filePath(QStringLiteral("replies.json"));
        QFile file(replies);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // `touch A; (sleep 8; touch B) &`, with a sleep that can be found again.
        const QString marker = MarkedProcesses::newMarker();
        MarkedProcesses::Cleanup cleanup({marker});
        const QString command = QStringLiteral("ACTION: touch '%1'; (sleep %3; touch '%2') >/dev/null 2>&1 &").arg(first, late, marker);
        file.write(QJsonDocument(QJsonArray{command, QJsonObject{{"reply", "J'attends."}, {"delayMs", 60000}}}).toJson());
        file.close();
        fake.set("FAKE_LLAMA_REPLIES_FILE", replies.toUtf8());

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), scratch.path());
        environment.remove(QStringLiteral("NIMBREL_KEEPER"));
        QProcess nimbrel;
        nimbrel.setProcessEnvironment(environment);
        nimbrel.setProcessChannelMode(QProcess::MergedChannels);
        nimbrel.start(binary, {});
        const auto ending = qScopeGuard([&nimbrel] {
            nimbrel.kill();
            nimbrel.waitForFinished();
        });
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(first), 60000);
        QTRY_VERIFY(!MarkedProcesses::find(marker).isEmpty());

        ::kill(pid_t(nimbrel.processId()), signal);
        QVERIFY2(nimbrel.waitForFinished(30000), nimbrel.readAll().constData());
        QCOMPARE(nimbrel.exitStatus(), QProcess::NormalExit);
        QCOMPARE(nimbrel.exitCode(), 0);
        // The background job, its sleep and its subshell, has gone: B never comes.
        QTRY_VERIFY_WITH_TIMEOUT(MarkedProcesses::find(marker).isEmpty(), 5000);
        QVERIFY(!QFile::exists(late));
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestQuit)
#include "tst_quit.moc"
