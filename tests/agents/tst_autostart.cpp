/*
 * Runs the launch and quit steps of AppLifecycle against a fake engine and observes whether an
 * agent run begins. AppContext carries pointers to the stores, engine and runner, which live as
 * locals of the test and must outlast both calls. A separate case checks the smoke variable
 * through diagnosticMode() alone.
 */
#include "FakeEngine.h"
#include "TestMain.h"

#include "agents/AgentRunner.h"
#include "agents/AgentStore.h"
#include "app/AppLifecycle.h"
#include "catalogue/ModelStore.h"
#include "core/AppContext.h"

// The agent that starts at launch, and the two diagnostic modes that must keep the engine
// to themselves.
class TestAutostart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void diagnosticModesStartNoAgent_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("started");
        QTest::newRow("ordinary start") << QByteArray() << QByteArray() << true;
        QTest::newRow("snapshot") << QByteArray("NIMBREL_SNAPSHOT_DIR") << QByteArray("/tmp/nimbrel-snap") << false;
        // A variable that is set but empty counts as not set, so the agent starts as usual.
        QTest::newRow("empty snapshot directory") << QByteArray("NIMBREL_SNAPSHOT_DIR") << QByteArray() << true;
    }

    void diagnosticModesStartNoAgent()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        TestSupport::clearSupportDirectory();
        FakeEngine fake;
        if (!variable.isEmpty())
            fake.set(variable.constData(), value);
        ModelStore models;
        EngineManager engine(fake.config());
        AgentStore agents;
        // Its model is not installed: a run that starts fails at once, which is all we need.
        agents.add(Agent{.name = "Au démarrage", .mission = "Veille.", .modelID = "absent/Model",
                         .trigger = AgentTrigger::onLaunch()});
        AgentRunner runner;
        const AppContext context{.store = &models, .engine = &engine, .agents = &agents, .runner = &runner};

        AppLifecycle::windowFirstShown(context);
        QTEST(runner.activeRun().has_value(), "started");
        // Quitting has to leave the runner idle even in the rows where a run began.
        AppLifecycle::aboutToQuit(context);
        QVERIFY(runner.isIdle());
    }

    void smokeModeIsDiagnostic()
    {
        QVERIFY(!AppLifecycle::diagnosticMode());
        // The environment belongs to the whole process, so the variable is removed again at the
        // end to keep it from reaching other tests.
        qputenv("NIMBREL_SMOKE_MODEL", "tiny");
        QVERIFY(AppLifecycle::diagnosticMode());
        qunsetenv("NIMBREL_SMOKE_MODEL");
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
