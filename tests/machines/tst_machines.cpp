// The link between two of the user's computers, on loopback: the pairing code, a session
// carried to the worker, and the peers refused before any byte reaches it.
#include "FakeEngine.h"
#include "TestMain.h"

#include "core/AppPaths.h"
#include "engine/EngineManager.h"
#include "machines/MachineLink.h"
#include "machines/MachinePool.h"
#include "machines/MachineSettings.h"
#include "machines/PairingCode.h"
#include "machines/SocketFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

// A Unix socket's listener in a folder of its own, as the worker's is.
struct LocalServer : QLocalServer
{
    LocalServer() { listen(folder.filePath(QStringLiteral("worker"))); }
    QTemporaryDir folder;
};

// Stands for llama.cpp's RPC worker: answers every byte with its upper case, and counts what
// reached it.
class Worker : public QObject
{
public:
    Worker()
    {
        connect(&server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *socket = server.nextPendingConnection()) {
                ++connections;
                connect(socket, &QIODevice::readyRead, socket, [this, socket] {
                    const QByteArray bytes = socket->readAll();
                    received += bytes;
                    socket->write(bytes.toUpper());
                });
            }
        });
    }
    LocalServer server;
    int connections = 0;
    QByteArray received;
};

// Through a forwarder's socket ("unix:/path", as llama-server's "--rpc" takes it): what comes back.
QByteArray exchange(const QString &endpoint, const QByteArray &bytes)
{
    QLocalSocket socket;
    socket.connectToServer(endpoint.mid(endpoint.indexOf(u':') + 1));
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(bytes);
    QByteArray answer;
    (void)QTest::qWaitFor(
        [&] { return (answer += socket.readAll()).size() >= bytes.size() || socket.state() != QLocalSocket::ConnectedState; },
        5000);
    return answer;
}

// Whether anything still answers at a "--rpc" endpoint: "unix:/path", or "host:port" as a
// forwarder once was.
bool answers(const QString &endpoint)
{
    if (endpoint.startsWith(QLatin1String("unix:"))) {
        QLocalSocket socket;
        socket.connectToServer(endpoint.mid(5));
        return socket.waitForConnected(2000);
    }
    QTcpSocket socket;
    socket.connectToHost(endpoint.section(u':', 0, 0), endpoint.section(u':', 1).toUShort());
    return socket.waitForConnected(2000);
}

// The "--rpc" endpoints of a stand-in server's launch.
QStringList rpcOf(const QStringList &launch)
{
    const qsizetype at = launch.indexOf(QStringLiteral("--rpc"));
    return at < 0 ? QStringList() : launch.value(at + 1).split(u',');
}

mode_t modeOf(const QString &path)
{
    struct stat status{};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode : 0;
}

} // namespace

class TestMachines : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pairingCodes()
    {
        QSet<QString> seen;
        for (int i = 0; i < 50; ++i) {
            const QString code = PairingCode::generate();
            QCOMPARE(code.size(), 26 + 6); // seven groups of four, the last of two
            QVERIFY(!seen.contains(code));
            seen << code;
            const std::optional<QString> normalized = PairingCode::normalize(code);
            QVERIFY(normalized);
            QCOMPARE(PairingCode::grouped(*normalized), code);
        }
        // Typed back loosely: case, spaces, dashes, and the letters that read like digits.
        const QString code = QStringLiteral("K7QM-2XWD-0A1B-9ZZT-PPQR-4MNV-H8");
        QCOMPARE(PairingCode::normalize(QStringLiteral(" k7qm 2xwd oaib 9zzt-ppqr 4mnv h8 ")), PairingCode::normalize(code));
        QVERIFY(!PairingCode::normalize(QStringLiteral("K7QM-2XWD")));
        QVERIFY(!PairingCode::normalize(code + QStringLiteral("U")));
        QCOMPARE(PairingCode::key(*PairingCode::normalize(code)).size(), 32);
        QVERIFY(PairingCode::key(*PairingCode::normalize(code)) != PairingCode::key(*PairingCode::normalize(PairingCode::generate())));
    }

    void devicesAreReadFromTheServersLog()
    {
        const QString log = QStringLiteral("I cmn  common_param:   - RPC0    : unix:/run/user/1000/nimbrel/link-7-1 (24151 MiB, 24100 MiB free)\n"
                                           "I cmn  common_param:   - RPC1    : unix:/run/user/1000/nimbrel/link-7-12 (8192 MiB, 6000 MiB free)\n");
        QCOMPARE(MachinePool::deviceThrough(log, QStringLiteral("unix:/run/user/1000/nimbrel/link-7-12")), QStringLiteral("RPC1 (6000 Mio libres)"));
        QCOMPARE(MachinePool::deviceThrough(log, QStringLiteral("unix:/run/user/1000/nimbrel/link-7-1")), QStringLiteral("RPC0 (24100 Mio libres)"));
        QVERIFY(MachinePool::deviceThrough(log, QStringLiteral("unix:/run/user/1000/nimbrel/link-7-2")).isEmpty());
    }

    // settings.ini as a script writes it: one sub-group per machine; the file keeps codes to
    // its owner.
    void machinesAreKeptInTheSettings()
    {
        QFile::remove(AppPaths::settingsFile());
        QDir().mkpath(AppPaths::support());
        {
            QFile ini(AppPaths::settingsFile());
            QVERIFY(ini.open(QIODevice::WriteOnly));
            ini.write("[machines]\natelier\\address=atelier.local:50052\natelier\\code=K7QM-2XWD-0A1B-9ZZT-PPQR-4MNV-H8\n"
                      "atelier\\enabled=true\nsalon\\address=192.168.1.30\nsalon\\code=x\nsalon\\enabled=false\n"
                      "bad\\address=a:b:c\n");
        }
        MachinePool pool(QStringLiteral("bureau"));
        QCOMPARE(pool.machines().size(), 2);
        QCOMPARE(pool.machines().at(0).entry.host(), QStringLiteral("atelier.local"));
        QCOMPARE(pool.machines().at(1).entry.port(), MachineSettings::defaultPort);
        QVERIFY(!pool.machines().at(1).entry.enabled);

        QString problem;
        QVERIFY(!pool.add(QStringLiteral("cuisine:99999"), PairingCode::generate(), &problem));
        QCOMPARE(problem, QStringLiteral("Adresse invalide : indiquez nom-ou-adresse:port."));
        QVERIFY(!pool.add(QStringLiteral("cuisine"), QStringLiteral("1234"), &problem));
        QVERIFY(pool.add(QStringLiteral("cuisine:50060"), PairingCode::generate()));
        pool.setEnabled(1, true);
        QCOMPARE(MachineSettings::machines().size(), 3);
        QCOMPARE(QFile::permissions(AppPaths::settingsFile()) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        // The script's names stay, and name the machines until they say their own; one added
        // from the screen is kept under a name of Nimbrel's and shown by its host.
        QStringList names;
        for (const MachineEntry &entry : MachineSettings::machines())
            names << entry.group + u'=' + entry.name() + (entry.enabled ? QString() : QStringLiteral(" (off)"));
        names.sort();
        QCOMPARE(names, (QStringList{"atelier=atelier", "machine1=cuisine", "salon=salon"}));
        QCOMPARE(pool.machines().at(1).name(), QStringLiteral("salon"));
        QCOMPARE(pool.machines().at(2).name(), QStringLiteral("cuisine"));
    }

    // A paired machine carries the session both ways; the worker sees only the session's bytes.
    void aPairedMachineCarriesTheSession()
    {
        Worker worker;
        const QString code = PairingCode::generate();
        ShareListener sharing(code, worker.server.fullServerName());
        QVERIFY(sharing.listen(QHostAddress::LocalHost, 0));
        const MachineInfo atelier{QStringLiteral("atelier"), {{QStringLiteral("CPU"), QStringLiteral("Ryzen"), 64 << 20, 60 << 20}}};
        sharing.setInfo([&atelier] { return atelier; });
        MachineForwarder forwarder(QStringLiteral("127.0.0.1"), sharing.port(), code, QStringLiteral("bureau"));
        QVERIFY(forwarder.listen());
        QCOMPARE(QCoro::waitFor(forwarder.probe()), MachineForwarder::State::Connected);
        QCOMPARE(forwarder.info(), atelier);

        // What the machine says of itself goes neither to the worker nor to llama-server.
        const QByteArray bytes = QByteArray("tenseur ").repeated(20000);
        QCOMPARE(exchange(forwarder.endpoint(), bytes), bytes.toUpper());
        QCOMPARE(worker.received, bytes);
    }

    // Megabytes each way, more than either end holds at once, then the worker closes: every
    // byte arrives, in order, before the close.
    void bulkBytesCrossWholeBeforeTheClose()
    {
        LocalServer worker;
        QVERIFY(worker.isListening());
        const QByteArray upload = QByteArray("poids ").repeated(2'000'000);
        const QByteArray answer = QByteArray("logits ").repeated(1'500'000);
        QByteArray uploaded;
        connect(&worker, &QLocalServer::newConnection, this, [&] {
            QLocalSocket *socket = worker.nextPendingConnection();
            connect(socket, &QIODevice::readyRead, socket, [&, socket] {
                uploaded += socket->readAll();
                if (uploaded.size() == upload.size()) {
                    socket->write(answer);
                    socket->disconnectFromServer();
                }
            });
        });
        const QString code = PairingCode::generate();
        ShareListener sharing(code, worker.fullServerName());
        QVERIFY(sharing.listen(QHostAddress::LocalHost, 0));
        MachineForwarder forwarder(QStringLiteral("127.0.0.1"), sharing.port(), code, QStringLiteral("bureau"));
        QVERIFY(forwarder.listen());
        QLocalSocket client;
        client.connectToServer(forwarder.endpoint().mid(5));
        QVERIFY(client.waitForConnected(5000));
        client.write(upload);
        QByteArray received;
        QTRY_VERIFY_WITH_TIMEOUT((received += client.readAll(), client.state() == QLocalSocket::UnconnectedState), 30000);
        received += client.readAll();
        QVERIFY(uploaded == upload);
        QCOMPARE(received.size(), answer.size());
        QVERIFY(received == answer);
    }

    // A peer that says hello and leaves at once: nothing stays open towards the worker, which
    // serves one connection at a time.
    void aPeerGoneAtOnceLeavesNothingOpen()
    {
        Worker worker;
        const QString code = PairingCode::generate();
        ShareListener sharing(code, worker.server.fullServerName());
        QVERIFY(sharing.listen(QHostAddress::LocalHost, 0));
        QSslSocket peer;
        peer.setSslConfiguration(MachineLink::configuration());
        connect(&peer, &QSslSocket::preSharedKeyAuthenticationRequired, &peer, [&code](QSslPreSharedKeyAuthenticator *key) {
            key->setIdentity("pressé");
            key->setPreSharedKey(PairingCode::key(*PairingCode::normalize(code)));
        });
        peer.connectToHostEncrypted(QStringLiteral("127.0.0.1"), sharing.port());
        QTRY_VERIFY(peer.isEncrypted());
        peer.write(MachineLink::hello(NIMBREL_VERSION));
        peer.disconnectFromHost();
        QTRY_COMPARE(sharing.sessionCount(), 0);
        const auto open = [&worker] {
            int count = 0;
            for (QLocalSocket *socket : worker.server.findChildren<QLocalSocket *>())
                count += socket->state() == QLocalSocket::ConnectedState;
            return count;
        };
        QTRY_COMPARE(open(), 0);
    }

    void machineInfo()
    {
        const QString output = QStringLiteral("Starting RPC server v3.0.0\n  endpoint       : 127.0.0.1:50052\n"
                                              "  local cache    : n/a\nDevices:\n"
                                              "  CPU: AMD Ryzen 7 5800X 8-Core Processor (64218 MiB, 60000 MiB free)\n"
                                              "  Vulkan0: AMD Radeon RX 6600 (XT) (8176 MiB, 7990 MiB free)\n"
                                              "Accepted client connection\n");
        const QList<MachineDevice> devices = MachineInfo::devicesFromWorkerOutput(output);
        QCOMPARE(devices.size(), 2);
        QCOMPARE(devices.at(0), (MachineDevice{"CPU", "AMD Ryzen 7 5800X 8-Core Processor", 64218ll << 20, 60000ll << 20}));
        QCOMPARE(devices.at(1).description, QStringLiteral("AMD Radeon RX 6600 (XT)"));
        QVERIFY(MachineInfo::devicesFromWorkerOutput(QStringLiteral("error: unknown device\n  CPU: x (1 MiB, 1 MiB free)")).isEmpty());

        const MachineInfo info{QStringLiteral("atelier"), devices};
        QCOMPARE(info.devicesText(), QStringLiteral("CPU (AMD Ryzen 7 5800X 8-Core Processor) · 62,9 Go libres ; "
                                                    "Vulkan0 (AMD Radeon RX 6600 (XT)) · 8,38 Go libres"));
        const QByteArray line = info.toLine();
        QVERIFY(line.endsWith('\n') && line.count('\n') == 1);
        QCOMPARE(MachineInfo::fromLine(line), info);
        // Sixteen devices with long names still make a line the other end reads.
        const MachineInfo crowded{QString(300, u'n'), QList<MachineDevice>(16, {QString(300, u'g'), QString(300, u'd'), 1, 1})};
        const QByteArray crowdedLine = crowded.toLine();
        QVERIFY(crowdedLine.size() <= MachineInfo::longestLine);
        const std::optional<MachineInfo> read = MachineInfo::fromLine(crowdedLine);
        QVERIFY(read && !read->devices.isEmpty() && read->devices.size() < 16);
        // A peer's line is not trusted to be anything.
        for (const QByteArray &bad : {QByteArray("rien\n"), QByteArray("{\"name\":\"x\"}\n"),
                                      QByteArray("{\"name\":\"x\",\"devices\":[{\"name\":\"CPU\",\"free\":-1}]}\n"),
                                      QByteArray("{\"name\":\"x\",\"devices\":[{\"free\":1}]}\n"),
                                      "{\"name\":\"" + QByteArray(MachineInfo::longestLine, 'x') + "\",\"devices\":[]}\n"})
            QVERIFY2(!MachineInfo::fromLine(bad), bad.left(80).constData());
    }

    // A load takes the machines that answer, named as they call themselves, with the free memory
    // of each of their devices; the others are named in the notice.
    void aLoadTakesWhatEachMachineSays()
    {
        QFile::remove(AppPaths::settingsFile());
        Worker worker;
        const QString code = PairingCode::generate();
        ShareListener atelier(code, worker.server.fullServerName());
        QVERIFY(atelier.listen(QHostAddress::LocalHost, 0));
        atelier.setInfo([] {
            return MachineInfo{QStringLiteral("atelier"), {{QStringLiteral("Vulkan0"), {}, 8 << 20, 6 << 20},
                                                           {QStringLiteral("Vulkan1"), {}, 8 << 20, 7 << 20}}};
        });
        ShareListener salon(PairingCode::generate(), worker.server.fullServerName());
        QVERIFY(salon.listen(QHostAddress::LocalHost, 0));
        MachinePool pool(QStringLiteral("bureau"));
        QVERIFY(pool.add(QStringLiteral("127.0.0.1:%1").arg(atelier.port()), code));
        QVERIFY(pool.add(QStringLiteral("127.0.0.1:%1").arg(salon.port()), PairingCode::generate()));

        QStringList skipped;
        const QList<RpcWorker> workers = QCoro::waitFor(pool.openForLoad(&skipped));
        QCOMPARE(workers.size(), 1);
        QCOMPARE(workers.first().name, QStringLiteral("atelier"));
        QCOMPARE(workers.first().deviceFree, (QList<qint64>{6 << 20, 7 << 20}));
        QVERIFY(workers.first().address.startsWith(QStringLiteral("unix:") + SocketFolder::path() + u'/'));
        QCOMPARE(skipped, QStringList{QStringLiteral("127.0.0.1 (Code refusé)")});
        QCOMPARE(pool.machines().at(0).name(), QStringLiteral("atelier"));
        QCOMPARE(pool.machines().at(0).info.devices.size(), 2);
        QCOMPARE(pool.machines().at(1).state, MachineForwarder::State::CodeRefused);
        QCOMPARE(exchange(workers.first().address, "couche"), QByteArray("COUCHE"));
    }

    void peersAreRefusedBeforeTheWorker_data()
    {
        QTest::addColumn<bool>("rightCode");
        QTest::addColumn<QByteArray>("peerHello");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("interrupted"); // why the sharing end takes no session, when it says so
        QTest::newRow("wrong code") << false << MachineLink::hello(NIMBREL_VERSION) << int(MachineForwarder::State::CodeRefused)
                                    << "code refusé" << QString();
        QTest::newRow("other Nimbrel") << true << MachineLink::hello("0.0.1") << int(MachineForwarder::State::VersionDiffers)
                                       << MachineLink::versionRefusal() << QString();
        QTest::newRow("other RPC protocol") << true << MachineLink::hello(NIMBREL_VERSION, "ggml-rpc-0000000")
                                            << int(MachineForwarder::State::VersionDiffers) << MachineLink::versionRefusal()
                                            << QString();
        const QString stopped = QStringLiteral("Partage interrompu : le moteur de calcul partagé s'est arrêté");
        QTest::newRow("sharing interrupted") << true << MachineLink::hello(NIMBREL_VERSION) << int(MachineForwarder::State::Refused)
                                             << stopped << stopped;
    }

    void peersAreRefusedBeforeTheWorker()
    {
        QFETCH(bool, rightCode);
        QFETCH(QByteArray, peerHello);
        QFETCH(int, state);
        QFETCH(QString, reason);
        QFETCH(QString, interrupted);
        Worker worker;
        const QString code = PairingCode::generate();
        ShareListener sharing(code, worker.server.fullServerName());
        QVERIFY(sharing.listen(QHostAddress::LocalHost, 0));
        sharing.setRefusal(interrupted);
        QSignalSpy refused(&sharing, &ShareListener::refused);
        MachineForwarder forwarder(QStringLiteral("127.0.0.1"), sharing.port(), rightCode ? code : PairingCode::generate(),
                                   QStringLiteral("salon"));
        forwarder.setHello(peerHello);
        QVERIFY(forwarder.listen());

        QCOMPARE(int(QCoro::waitFor(forwarder.probe())), state);
        QCOMPARE(MachineForwarder::stateText(MachineForwarder::State(state)).isEmpty(), false);
        QCOMPARE(forwarder.refusal(), interrupted);
        QVERIFY(exchange(forwarder.endpoint(), "secret").isEmpty());
        QTRY_VERIFY(!refused.isEmpty());
        QCOMPARE(refused.first().at(1).toString(), reason);
        QCOMPARE(worker.connections, 0);
        QVERIFY(worker.received.isEmpty());
    }

    // Five wrong codes within a minute: that address is refused for a while, even with the right one.
    void guessingIsRateLimited()
    {
        Worker worker;
        const QString code = PairingCode::generate();
        ShareListener sharing(code, worker.server.fullServerName());
        QVERIFY(sharing.listen(QHostAddress::LocalHost, 0));
        QSignalSpy refused(&sharing, &ShareListener::refused);
        for (int i = 0; i < ShareListener::failuresBeforeBlock; ++i) {
            MachineForwarder guess(QStringLiteral("127.0.0.1"), sharing.port(), PairingCode::generate(), QStringLiteral("x"));
            QCOMPARE(QCoro::waitFor(guess.probe()), MachineForwarder::State::CodeRefused);
        }
        MachineForwarder right(QStringLiteral("127.0.0.1"), sharing.port(), code, QStringLiteral("x"));
        QVERIFY(QCoro::waitFor(right.probe()) != MachineForwarder::State::Connected);
        QTRY_COMPARE(refused.last().at(1).toString(), QStringLiteral("trop d'essais"));
    }

    // The forwarders live as long as the load they serve: after an unload and after a failed
    // load nothing answers at the sockets llama-server was given.
    void forwardersLastAsLongAsTheLoad()
    {
        QFile::remove(AppPaths::settingsFile());
        Worker worker;
        const QString code = PairingCode::generate();
        ShareListener atelier(code, worker.server.fullServerName());
        QVERIFY(atelier.listen(QHostAddress::LocalHost, 0));
        MachinePool pool(QStringLiteral("bureau"));
        QVERIFY(pool.add(QStringLiteral("127.0.0.1:%1").arg(atelier.port()), code));
        FakeEngine fake;
        EngineManager engine(fake.config());
        pool.serve(&engine);
        const LocalModel model = FakeEngine::makeModel();

        QVERIFY2(QCoro::waitFor(engine.load(model)), qPrintable(engine.state().message));
        QStringList rpc = rpcOf(fake.launches().last());
        QCOMPARE(rpc.size(), 1);
        QVERIFY(answers(rpc.first()));
        engine.stop();
        QTRY_VERIFY(!answers(rpc.first()));

        fake.set("FAKE_LLAMA_HEALTH", "exit");
        QVERIFY(!QCoro::waitFor(engine.load(model)));
        QCOMPARE(engine.state().kind, EngineState::Kind::Failed);
        rpc = rpcOf(fake.launches().last());
        QCOMPARE(rpc.size(), 1);
        QTRY_VERIFY(!answers(rpc.first()));
    }

    // Where the worker's and the forwarders' sockets go: a folder only the user enters, never
    // one that is a link, open to others, or under a runtime folder others may write into.
    void socketsGoToAPrivateFolder_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("inRuntimeFolder");
        QTest::newRow("runtime folder") << "" << true;
        QTest::newRow("folder opened up") << "nimbrel 0755" << true;
        QTest::newRow("folder is a link") << "nimbrel link" << false;
        QTest::newRow("folder of someone else's making") << "nimbrel file" << false;
        QTest::newRow("runtime folder open to all") << "runtime 0777" << false;
        QTest::newRow("no runtime folder") << "unset" << false;
    }

    void socketsGoToAPrivateFolder()
    {
        QFETCH(QString, setup);
        QFETCH(bool, inRuntimeFolder);
        QTemporaryDir runtime;
        QTemporaryDir elsewhere;
        QVERIFY(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString ours = runtime.filePath(QStringLiteral("nimbrel"));
        if (setup == QLatin1String("nimbrel 0755"))
            QVERIFY(::mkdir(QFile::encodeName(ours).constData(), 0755) == 0);
        else if (setup == QLatin1String("nimbrel link"))
            QVERIFY(QFile::link(elsewhere.path(), ours));
        else if (setup == QLatin1String("nimbrel file"))
            QVERIFY(QFile(ours).open(QIODevice::WriteOnly));
        else if (setup == QLatin1String("runtime 0777"))
            QVERIFY(::chmod(QFile::encodeName(runtime.path()).constData(), 0777) == 0);
        const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
        const auto restore = qScopeGuard([&previous] {
            previous.isNull() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", previous);
        });
        if (setup == QLatin1String("unset"))
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

        const QString folder = SocketFolder::path();
        QVERIFY(!folder.isEmpty());
        QCOMPARE(folder == ours, inRuntimeFolder);
        QVERIFY(SocketFolder::isPrivate(folder));
        QCOMPARE(modeOf(folder) & 07777, mode_t(0700));
        QVERIFY(!folder.startsWith(elsewhere.path()));
        const QString socket = SocketFolder::newSocket(QStringLiteral("link"));
        QCOMPARE(QFileInfo(socket).absolutePath(), folder);
        QVERIFY(socket != SocketFolder::newSocket(QStringLiteral("link")));
        // A forwarder's socket is there, and the user's only.
        MachineForwarder forwarder(QStringLiteral("127.0.0.1"), 1, PairingCode::generate(), QStringLiteral("bureau"));
        QVERIFY(forwarder.listen());
        QVERIFY(forwarder.endpoint().startsWith(QStringLiteral("unix:") + folder + u'/'));
        QCOMPARE(modeOf(forwarder.endpoint().mid(5)) & 077, mode_t(0));
    }

    // "Nouveau code": the old code opens nothing, and its sessions end.
    void aNewCodeRevokesTheOldOne()
    {
        Worker worker;
        const QString code = PairingCode::generate();
        ShareListener sharing(code, worker.server.fullServerName());
        QVERIFY(sharing.listen(QHostAddress::LocalHost, 0));
        MachineForwarder forwarder(QStringLiteral("127.0.0.1"), sharing.port(), code, QStringLiteral("atelier"));
        QVERIFY(forwarder.listen());
        QLocalSocket session;
        session.connectToServer(forwarder.endpoint().mid(5));
        QVERIFY(session.waitForConnected(5000));
        session.write("a");
        QByteArray answer;
        QTRY_VERIFY((answer += session.readAll()) == "A");
        sharing.setCode(PairingCode::generate());
        QTRY_COMPARE(session.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(QCoro::waitFor(forwarder.probe()), MachineForwarder::State::CodeRefused);
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestMachines)
#include "tst_machines.moc"
