#include "FakeEngine.h"
#include "TestMain.h"

#include "core/AppPaths.h"
#include "engine/EngineManager.h"
#include "engine/EngineProcessHandle.h"
#include "engine/ResourceGovernor.h"
#include "engine/ServerContract.h"
#include "engine/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>

namespace {

QString readLog()
{
    QFile file(AppPaths::serverLogURL());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TestEngine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { TestSupport::clearSupportDirectory(); }

    void stateLabels_data()
    {
        QTest::addColumn<EngineState>("state");
        QTest::addColumn<QString>("label");
        QTest::newRow("idle") << EngineState::idle() << "Moteur à installer";
        QTest::newRow("installing 0") << EngineState::installingEngine(0.0) << "Moteur 0 %";
        QTest::newRow("installing truncates") << EngineState::installingEngine(0.429) << "Moteur 42 %";
        QTest::newRow("installing 29") << EngineState::installingEngine(0.29) << "Moteur 29 %";
        QTest::newRow("installing done") << EngineState::installingEngine(1.0) << "Moteur 100 %";
        QTest::newRow("ready") << EngineState::ready() << "Moteur prêt";
        QTest::newRow("loading") << EngineState::loading() << "Chargement…";
        QTest::newRow("running") << EngineState::running(QStringLiteral("a/b")) << "Modèle actif";
        QTest::newRow("failed") << EngineState::failed(QStringLiteral("x")) << "Erreur moteur";
    }

    void stateLabels()
    {
        QFETCH(EngineState, state);
        QTEST(state.label(), "label");
    }

    void resourceSummary_data()
    {
        QTest::addColumn<int>("processors");
        QTest::addColumn<qint64>("memory");
        QTest::addColumn<QString>("gpu");
        QTest::addColumn<QString>("summary");
        QTest::newRow("no gpu") << 8 << (qint64(16) << 30) << QString()
                                << "CPU ×8 · RAM 16 Go verrouillée · GPU non exposé par ce backend";
        QTest::newRow("half a gibibyte") << 2 << (qint64(1) << 29) << QString()
                                         << "CPU ×2 · RAM 1 Go verrouillée · GPU non exposé par ce backend";
        QTest::newRow("truncated, with gpu") << 4 << ((qint64(23) << 30) + (qint64(900) << 20))
                                             << "Vulkan0: AMD Radeon" << "CPU ×4 · RAM 23 Go verrouillée · GPU Vulkan0: AMD Radeon";
    }

    void resourceSummary()
    {
        QFETCH(int, processors);
        QFETCH(qint64, memory);
        QFETCH(QString, gpu);
        QTEST(EngineManager::resourceSummary(processors, memory, gpu), "summary");
    }

    void gpuBackendLine_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("line");
        QTest::newRow("cpu only") << QByteArray("Available devices:\n") << QString();
        QTest::newRow("vulkan, trimmed") << QByteArray("Available devices:\n\t  Vulkan0: Intel(R) UHD (8192 MiB)  \n")
                                         << "Vulkan0: Intel(R) UHD (8192 MiB)";
        QTest::newRow("first of several") << QByteArray("CUDA0: RTX\r\nVulkan0: RTX\r\n") << "CUDA0: RTX";
        QTest::newRow("prefix must start the line") << QByteArray("  using GPU\n") << QString();
        QTest::newRow("invalid utf-8 repaired") << QByteArray("GPU \xff ok\n") << QString::fromUtf8("GPU \xef\xbf\xbd ok");
    }

    void gpuBackendLine()
    {
        QFETCH(QByteArray, output);
        QTEST(ServerContract::gpuBackendLine(output), "line");
    }

    void servingArguments()
    {
        const QStringList cpu = ServerContract::servingArguments(QStringLiteral("/m/x.gguf"), 4242, 6, false);
        QCOMPARE(cpu.join(QLatin1Char(' ')),
                 QStringLiteral("-m /m/x.gguf --host 127.0.0.1 --port 4242 -c 8192 -np 1 -t 6 -tb 6 --prio 2 "
                                "--flash-attn on --reasoning off -ctk q8_0 -ctv q8_0 --mlock --no-mmap"));
        QCOMPARE(ServerContract::servingArguments(QStringLiteral("/m/x.gguf"), 4242, 6, true), cpu + QStringList({"-ngl", "all"}));
    }

    void threadCount_data()
    {
        QTest::addColumn<int>("physical");
        QTest::addColumn<int>("active");
        QTest::addColumn<int>("threads");
        QTest::newRow("physical cores") << 4 << 8 << 4;
        QTest::newRow("capped at 8") << 16 << 32 << 8;
        QTest::newRow("unknown: half the processors") << 0 << 6 << 3;
        QTest::newRow("unknown, one processor") << 0 << 1 << 1;
        QTest::newRow("unknown, many processors") << 0 << 64 << 8;
    }

    void threadCount()
    {
        QFETCH(int, physical);
        QFETCH(int, active);
        QTEST(SystemInfo::serverThreadCount(physical, active), "threads");
    }

    void physicalCoresFromCpuInfo()
    {
        // Two hyper-threaded cores on one socket: four processors, two physical cores.
        QByteArray cpuinfo;
        for (int i = 0; i < 4; ++i)
            cpuinfo += "processor\t: " + QByteArray::number(i) + "\nphysical id\t: 0\ncore id\t\t: "
                       + QByteArray::number(i % 2) + "\n\n";
        QCOMPARE(SystemInfo::physicalCoresFromCpuInfo(cpuinfo), 2);
        QCOMPARE(SystemInfo::physicalCoresFromCpuInfo("processor : 0\nmodel name : virt\n\n"), 0);
    }

    void visionCheck()
    {
        QTemporaryDir dir;
        QCOMPARE(EngineManager::isVisionCapable(dir.path()), false);
        QFile(dir.filePath(QStringLiteral("mmproj-model.gguf"))).open(QIODevice::WriteOnly);
        QCOMPARE(EngineManager::isVisionCapable(dir.path()), false);
        QFile(dir.filePath(QStringLiteral("clip.MMPROJ"))).open(QIODevice::WriteOnly);
        QCOMPARE(EngineManager::isVisionCapable(dir.path()), true);
        QCOMPARE(EngineManager::isVisionCapable(dir.filePath(QStringLiteral("missing"))), false);
    }

    void chatURLOnlyWhileRunning()
    {
        FakeEngine fake;
        EngineManager engine(fake.config());
        QVERIFY(!engine.chatURL());
        QVERIFY(!engine.activeModelID());
        QVERIFY(QCoro::waitFor(engine.load(FakeEngine::makeModel())));
        QCOMPARE(engine.chatURL(), ServerContract::baseURL(engine.port()));
        engine.stop();
        QVERIFY(!engine.chatURL());
        QVERIFY(engine.port() > 0); // stop keeps the port
    }

    void loadStartsTheServerWithTheServingCommandLine()
    {
        FakeEngine fake;
        EngineManager engine(fake.config());
        const LocalModel model = FakeEngine::makeModel();
        QFile(model.directory() + QStringLiteral("/projector.mmproj")).open(QIODevice::WriteOnly);
        QSignalSpy states(&engine, &EngineManager::stateChanged);

        QVERIFY(QCoro::waitFor(engine.load(model)));

        QCOMPARE(engine.state(), EngineState::running(model.id));
        QCOMPARE(engine.activeModelID(), model.id);
        QVERIFY(engine.hasVision());
        QVERIFY(engine.gpuBackend().isEmpty());
        // --list-devices once, then one CPU launch with the exact command line.
        const QList<QStringList> launches = fake.launches();
        QCOMPARE(launches.size(), 2);
        QCOMPARE(launches.at(0), QStringList{QStringLiteral("--list-devices")});
        const int threads = SystemInfo::serverThreadCount(SystemInfo::physicalCores(), SystemInfo::activeProcessors());
        QCOMPARE(launches.at(1), ServerContract::servingArguments(model.fileURL(), engine.port(), threads, false));
        QVERIFY(readLog().contains(QStringLiteral("fake-llama-server: CPU attempt on port")));
        QVERIFY(!readLog().contains(QStringLiteral("Nimbrel :")));

        // Loading the running model again touches nothing, even when the server is gone.
        const qint64 pid = fake.pids().value(0);
        engine.stop();
        QVERIFY(!FakeEngine::isAlive(pid));
        QVERIFY(QCoro::waitFor(engine.load(model)));
        QVERIFY(QCoro::waitFor(engine.load(model)));
        QCOMPARE(fake.launches().size(), 3);
        engine.stop();
        QCOMPARE(engine.state(), EngineState::ready());
        QVERIFY(!engine.hasVision());
    }

    void loadingAnotherModelEndsThePreviousServer()
    {
        FakeEngine fake;
        EngineManager engine(fake.config());
        QVERIFY(QCoro::waitFor(engine.load(FakeEngine::makeModel(QStringLiteral("a/one")))));
        QVERIFY(QCoro::waitFor(engine.load(FakeEngine::makeModel(QStringLiteral("b/two")))));
        QCOMPARE(engine.activeModelID(), QStringLiteral("b/two"));
        const QList<qint64> pids = fake.pids();
        QCOMPARE(pids.size(), 2);
        QVERIFY(!FakeEngine::isAlive(pids.at(0)));
        engine.stop();
        QVERIFY(!FakeEngine::isAlive(pids.at(1)));
    }

    void failedAttempts_data()
    {
        QTest::addColumn<QByteArray>("devices");
        QTest::addColumn<QByteArray>("gpuHealth");
        QTest::addColumn<QByteArray>("health");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QStringList>("logInOrder");
        QTest::addColumn<QStringList>("logAbsent");

        const QString fallback = QStringLiteral("\nNimbrel : repli CPU après échec du chargement GPU.\n");
        const auto note = [](const char *label) {
            return QStringLiteral("\nNimbrel : chargement %1 non abouti — nouvel essai.\n").arg(QLatin1String(label));
        };
        QTest::newRow("gpu then cpu both silent")
            << QByteArray("Vulkan0: Fake GPU\n") << QByteArray("never") << QByteArray("never") << false
            << QStringList{QStringLiteral("GPU attempt"), note("GPU"), fallback, QStringLiteral("CPU attempt"), note("CPU (repli)")}
            << QStringList{};
        QTest::newRow("gpu fails, cpu answers")
            << QByteArray("Vulkan0: Fake GPU\n") << QByteArray("never") << QByteArray("after:2") << true
            << QStringList{QStringLiteral("GPU attempt"), note("GPU"), fallback, QStringLiteral("CPU attempt")}
            << QStringList{note("CPU (repli)")};
        QTest::newRow("cpu only, never healthy")
            << QByteArray("Available devices:\n") << QByteArray() << QByteArray("never") << false
            << QStringList{QStringLiteral("CPU attempt"), note("CPU")} << QStringList{fallback, QStringLiteral("GPU attempt")};
        QTest::newRow("server exits during the wait")
            << QByteArray() << QByteArray() << QByteArray("exit") << false
            << QStringList{QStringLiteral("CPU attempt"), note("CPU")} << QStringList{fallback};
    }

    void failedAttempts()
    {
        QFETCH(QByteArray, devices);
        QFETCH(QByteArray, gpuHealth);
        QFETCH(QByteArray, health);
        QFETCH(bool, loaded);
        QFETCH(QStringList, logInOrder);
        QFETCH(QStringList, logAbsent);

        FakeEngine fake;
        fake.set("FAKE_LLAMA_LIST_DEVICES", devices);
        fake.set("FAKE_LLAMA_HEALTH", health);
        if (!gpuHealth.isEmpty())
            fake.set("FAKE_LLAMA_GPU_HEALTH", gpuHealth);
        EngineManager engine(fake.config());

        QCOMPARE(QCoro::waitFor(engine.load(FakeEngine::makeModel())), loaded);

        if (!loaded)
            QCOMPARE(engine.state(), EngineState::failed(QStringLiteral("Le modèle n'a pas répondu au chargement.")));
        const QString log = readLog();
        qsizetype from = 0;
        for (const QString &piece : logInOrder) {
            const qsizetype at = log.indexOf(piece, from);
            QVERIFY2(at >= 0, qPrintable(QStringLiteral("missing in order: %1\nlog: %2").arg(piece, log)));
            from = at + piece.size();
        }
        for (const QString &piece : logAbsent)
            QVERIFY2(!log.contains(piece), qPrintable(piece));
        engine.stop();
        for (qint64 pid : fake.pids())
            QTRY_VERIFY_WITH_TIMEOUT(!FakeEngine::isAlive(pid), 5000);
    }

    void launchErrorIsReportedWithoutFallback()
    {
        // A file that is there but cannot run: provisioning counts it, launching fails.
        FakeEngine fake;
        fake.set("FAKE_LLAMA_LIST_DEVICES", "CUDA0: Fake\n");
        EngineConfig config = fake.config();
        config.applicationDir = QDir::tempPath() + QStringLiteral("/nimbrel-no-such-app");
        const QString exe = QDir(AppPaths::engineDir()).filePath(QStringLiteral("llama-b8967/llama-server"));
        QDir().mkpath(QFileInfo(exe).path());
        QFile file(exe);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a program");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);

        EngineManager engine(config);
        QCOMPARE(engine.engineExe(), exe);
        QVERIFY(!QCoro::waitFor(engine.load(FakeEngine::makeModel())));
        QCOMPARE(engine.state().kind, EngineState::Kind::Failed);
        QCOMPARE(engine.state().message,
                 QStringLiteral("Impossible de lancer le moteur : le fichier %1 n'est pas exécutable.").arg(exe));
        QVERIFY(!readLog().contains(QStringLiteral("repli CPU")));
        QVERIFY(!engine.hasVision());
    }

    void stopEndsAServerThatIgnoresSigterm()
    {
        FakeEngine fake;
        fake.set("FAKE_LLAMA_IGNORE_SIGTERM", "1");
        EngineManager engine(fake.config());
        QVERIFY(QCoro::waitFor(engine.load(FakeEngine::makeModel())));
        const qint64 pid = fake.pids().value(0);
        QVERIFY(FakeEngine::isAlive(pid));
        engine.stop();
        QVERIFY(!FakeEngine::isAlive(pid));
        QCOMPARE(engine.state(), EngineState::ready());
    }

    void stopWithoutProcessIsHarmless()
    {
        EngineManager engine(FakeEngine().config());
        QSignalSpy states(&engine, &EngineManager::stateChanged);
        engine.stop();
        QCOMPARE(engine.state(), EngineState::ready());
        QCOMPARE(states.size(), 1);
        QVERIFY(!engine.hasVision());
    }

    void processHandleTerminatesOnceFromAnyThread()
    {
        QProcess sleeper;
        sleeper.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("trap '' TERM; sleep 30")});
        QVERIFY(sleeper.waitForStarted());
        EngineProcessHandle handle;
        handle.setPid(sleeper.processId());
        std::unique_ptr<QThread> a(QThread::create([&] { handle.terminate(std::chrono::milliseconds(200)); }));
        std::unique_ptr<QThread> b(QThread::create([&] { handle.terminate(std::chrono::milliseconds(200)); }));
        a->start();
        b->start();
        QVERIFY(a->wait(5000) && b->wait(5000));
        QVERIFY(!handle.pid());
        QVERIFY(sleeper.waitForFinished(5000));
        QCOMPARE(sleeper.exitStatus(), QProcess::CrashExit);
    }

    void governorCountsOverlappingInferences()
    {
        ResourceGovernor governor;
        QSignalSpy changes(&governor, &ResourceGovernor::activeChanged);
        governor.end(); // unmatched: ignored
        QVERIFY(!governor.isActive());
        QCOMPARE(changes.size(), 0);

        governor.begin();
        const QDateTime started = governor.startedAt();
        QVERIFY(governor.isActive() && started.isValid() && governor.holdsActivity());
        governor.begin();
        governor.end();
        QVERIFY(governor.isActive());
        QCOMPARE(governor.startedAt(), started);
        QCOMPARE(changes.size(), 1);
        governor.end();
        QVERIFY(!governor.isActive() && !governor.startedAt().isValid() && !governor.holdsActivity());
        QCOMPARE(changes.size(), 2);
        governor.end();
        QCOMPARE(changes.size(), 2);
        governor.begin();
        QVERIFY(governor.isActive());
        governor.end();
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestEngine)
#include "tst_engine.moc"
