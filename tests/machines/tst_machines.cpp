// The link between two of the user's computers, on loopback: the pairing code, a session
// carried to the worker, and the peers refused before any byte reaches it.
#include "FakeEngine.h"
#include "TestMain.h"

#include "core/AppPaths.h"
#include "engine/EngineManager.h"
#include "machines/MachineLink.h"
#include "machines/MachinePool.h"
#include "machines/MachineSettings.h"
#include "machines/MachineSharing.h"
#include "machines/PairingCode.h"
#include "machines/PeerThrottle.h"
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
#include <QSslServer>
#include <QSslSocket>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Every mode a file named settings.ini… had in `directory` while watched, looked at as soon as
// the system says it was created, written, renamed or changed.
class ModeWatcher
{
public:
    explicit ModeWatcher(const QString &directory)
        : m_directory(directory.toLocal8Bit())
        , m_inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        ::inotify_add_watch(m_inotify, m_directory.constData(),
                            IN_CREATE | IN_OPEN | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO);
        m_thread = std::thread([this] { watch(); });
    }
    ~ModeWatcher()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_inotify);
    }
    // "name 644" for each mode open to the group or others.
    QStringList wide()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_wide;
    }

private:
    void watch()
    {
        alignas(inotify_event) char buffer[8192];
        while (!m_stop) {
            pollfd ready{m_inotify, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            const ssize_t size = ::read(m_inotify, buffer, sizeof(buffer));
            for (ssize_t at = 0; at < size;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                const QByteArray name = event->len ? QByteArray(event->name) : QByteArray();
                struct stat status;
                if (!name.startsWith("settings.ini") || name.endsWith(".lock")
                    || ::stat((m_directory + '/' + name).constData(), &status) != 0)
                    continue;
                if (status.st_mode & 077)
                    m_wide << QStringLiteral("%1 %2").arg(QString::fromLocal8Bit(name)).arg(status.st_mode & 0777, 0, 8);
            }
        }
    }

    QByteArray m_directory;
    int m_inotify;
    std::atomic<bool> m_stop = false;
    QStringList m_wide;
    std::thread m_thread;
};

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

    // The file holds codes that open the user's computers: no other account reads it at any
    // moment of a save, whether Nimbrel creates it or finds it as a script left it.
    void settingsAreNeverReadableByOthers_data()
    {
        QTest::addColumn<QByteArray>("before"); // empty: no file
        QTest::newRow("created by the first machine") << QByteArray();
        QTest::newRow("left open by a script") << QByteArray("[machines]\nsalon\\address=192.168.1.30\nsalon\\code=K7QM-2XWD-0A1B-9ZZT-PPQR-4MNV-H8\n"
                                                              "[chat]\nnote=") + QByteArray(200000, 'x') + '\n';
    }

    void settingsAreNeverReadableByOthers()
    {
        QFETCH(QByteArray, before);
        // A save is quick: a few rounds, to catch a moment that would be short.
        for (int round = 0; round < 10; ++round) {
            QFile::remove(AppPaths::settingsFile());
            QDir().mkpath(AppPaths::support());
            if (!before.isEmpty()) {
                QFile ini(AppPaths::settingsFile());
                QVERIFY(ini.open(QIODevice::WriteOnly));
                ini.write(before);
                ini.close();
                QVERIFY(ini.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
            }
            ModeWatcher watcher(AppPaths::support());
            for (int i = 0; i < 2; ++i) {
                MachinePool pool(QStringLiteral("bureau"));
                QVERIFY(pool.add(QStringLiteral("cuisine:%1").arg(50060 + i), PairingCode::generate()));
            }
            QCOMPARE(watcher.wide(), QStringList());
            QCOMPARE(QFile::permissions(AppPaths::settingsFile()) & ~(QFile::ReadUser | QFile::WriteUser),
                     QFile::ReadOwner | QFile::WriteOwner);
            QCOMPARE(MachineSettings::machines().size(), before.isEmpty() ? 2 : 3);
        }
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

    // Connections that never finish their handshake, some held open and silent, others closed
    // half-way through, from the same address as the paired computer: accepting goes on, and
    // the paired computer gets in at once.
    void aBurstOfStalledConnectionsLeavesTheDoorOpen()
    {
        Worker worker;
        const QString code = PairingCode::generate();
        ShareListener sharing(code, worker.server.fullServerName());
        QVERIFY(sharing.listen(QHostAddress::LocalHost, 0));
        std::vector<std::unique_ptr<QTcpSocket>> stalled;
        std::vector<std::unique_ptr<QTcpSocket>> halfOpen;
        for (auto *burst : {&stalled, &halfOpen}) {
            for (int i = 0; i < 30; ++i) {
                burst->push_back(std::make_unique<QTcpSocket>());
                burst->back()->connectToHost(QHostAddress::LocalHost, sharing.port());
            }
        }
        // Each one accepted (and maybe already ended to make way for newer ones).
        const auto allTaken = [](const std::vector<std::unique_ptr<QTcpSocket>> &sockets) {
            return std::none_of(sockets.cbegin(), sockets.cend(), [](const auto &socket) {
                return socket->state() == QAbstractSocket::HostLookupState || socket->state() == QAbstractSocket::ConnectingState;
            });
        };
        QTRY_VERIFY(allTaken(stalled) && allTaken(halfOpen));
        // The first bytes of a TLS hello, then nothing more, then gone.
        for (const auto &socket : halfOpen) {
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->write(QByteArray::fromHex("160301020001"));
        }
        QTest::qWait(1000);
        for (const auto &socket : halfOpen)
            socket->abort();

        for (int attempt = 0; attempt < 3; ++attempt) {
            MachineForwarder paired(QStringLiteral("127.0.0.1"), sharing.port(), code, QStringLiteral("bureau"));
            QCOMPARE(QCoro::waitFor(paired.probe()), MachineForwarder::State::Connected);
        }
        // The silent ones are ended by the handshake's deadline or by the paired computer's
        // arrival.
        QTRY_VERIFY_WITH_TIMEOUT(std::none_of(stalled.cbegin(), stalled.cend(),
                                              [](const auto &socket) { return socket->state() == QAbstractSocket::ConnectedState; }),
                                 20000);
        // Only the paired computer's three sessions reached the worker.
        QCOMPARE(worker.connections, 3);
    }

    // Wrong codes from one address make its next handshakes wait longer each time, never lock
    // it out: the rightful computer behind the same address (a NAT, the same host) gets in.
    void wrongCodesSlowAnAddressWithoutLockingItOut()
    {
        Worker worker;
        const QString code = PairingCode::generate();
        ShareListener sharing(code, worker.server.fullServerName());
        QVERIFY(sharing.listen(QHostAddress::LocalHost, 0));
        QSignalSpy refused(&sharing, &ShareListener::refused);
        for (int i = 0; i < 8; ++i) {
            MachineForwarder guess(QStringLiteral("127.0.0.1"), sharing.port(), PairingCode::generate(), QStringLiteral("x"));
            QCOMPARE(QCoro::waitFor(guess.probe()), MachineForwarder::State::CodeRefused);
        }
        MachineForwarder right(QStringLiteral("127.0.0.1"), sharing.port(), code, QStringLiteral("x"));
        QCOMPARE(QCoro::waitFor(right.probe()), MachineForwarder::State::Connected);
        QTRY_COMPARE(refused.size(), 8);
        for (const QList<QVariant> &refusal : std::as_const(refused))
            QCOMPARE(refusal.at(1).toString(), QStringLiteral("code refusé"));
    }

    // How long an address waits after failures: nothing for a few, then a doubling wait with a
    // ceiling; an address quiet for long starts afresh; the table stays bounded.
    void failuresMakeAnAddressWait_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<qint64>("since"); // ms after the last failure
        QTest::addColumn<qint64>("wait");  // ms
        QTest::newRow("none") << 0 << qint64(0) << qint64(0);
        QTest::newRow("a few typing mistakes") << PeerThrottle::freeFailures << qint64(0) << qint64(0);
        QTest::newRow("one more") << PeerThrottle::freeFailures + 1 << qint64(0) << qint64(100);
        QTest::newRow("four more, partly waited") << PeerThrottle::freeFailures + 4 << qint64(300) << qint64(500);
        QTest::newRow("many") << 1000 << qint64(0) << qint64(5000);
        QTest::newRow("many, waited out") << 1000 << qint64(6000) << qint64(0);
        QTest::newRow("many, long ago") << 1000 << qint64(11 * 60 * 1000) << qint64(0);
    }

    void failuresMakeAnAddressWait()
    {
        QFETCH(int, failures);
        QFETCH(qint64, since);
        const qint64 last = 1'000'000;
        QTEST(qint64(PeerThrottle::waitBefore(PeerRecord{failures, last}, last + since).count()), "wait");
    }

    void failureRecordsAreForgottenAndBounded()
    {
        const qint64 now = 100'000'000;
        QCOMPARE(PeerThrottle::failed(PeerRecord{7, now - 1000}, now), (PeerRecord{8, now}));
        QCOMPARE(PeerThrottle::failed(PeerRecord{7, now - 11 * 60 * 1000}, now), (PeerRecord{1, now}));
        QHash<QString, PeerRecord> records;
        records.insert(QStringLiteral("old"), PeerRecord{9, now - 11 * 60 * 1000});
        for (int i = 0; i < PeerThrottle::keptRecords + 10; ++i)
            records.insert(QString::number(i), PeerRecord{1, now - 60'000 + i});
        PeerThrottle::prune(records, now);
        QCOMPARE(records.size(), PeerThrottle::keptRecords);
        QVERIFY(!records.contains(QStringLiteral("old")));
        QVERIFY(!records.contains(QStringLiteral("9")));
        QVERIFY(records.contains(QStringLiteral("10")));
    }

    // The worker serves one computer at a time: another one is told so at once, by its probe
    // and by its session, while the first goes on; the first's own probes still answer. A
    // session kept open is watched by TCP keepalive.
    void aSecondComputerIsToldTheMachineIsBusy()
    {
        Worker worker;
        const QString code = PairingCode::generate();
        ShareListener sharing(code, worker.server.fullServerName());
        QVERIFY(sharing.listen(QHostAddress::LocalHost, 0));
        QSignalSpy refused(&sharing, &ShareListener::refused);
        MachineForwarder first(QStringLiteral("127.0.0.1"), sharing.port(), code, QString::fromLatin1(MachineLink::newIdentity()));
        QVERIFY(first.listen());
        QLocalSocket held;
        held.connectToServer(first.endpoint().mid(5));
        QVERIFY(held.waitForConnected(5000));
        held.write("a");
        QByteArray answer;
        QTRY_VERIFY((answer += held.readAll()) == "A");

        int keepAlive = 0;
        socklen_t size = sizeof(keepAlive);
        const QList<QSslSocket *> sessions = sharing.findChildren<QSslSocket *>();
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(::getsockopt(int(sessions.first()->socketDescriptor()), SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &size), 0);
        QCOMPARE(keepAlive, 1);

        MachineForwarder second(QStringLiteral("127.0.0.1"), sharing.port(), code, QString::fromLatin1(MachineLink::newIdentity()));
        QVERIFY(second.listen());
        QCOMPARE(QCoro::waitFor(second.probe()), MachineForwarder::State::Busy);
        QCOMPARE(MachineForwarder::stateText(MachineForwarder::State::Busy),
                 QStringLiteral("Cette machine sert déjà un autre ordinateur."));
        QCOMPARE(refused.last().at(1).toString(), QStringLiteral("Cette machine sert déjà un autre ordinateur."));
        QVERIFY(exchange(second.endpoint(), "b").isEmpty());
        QCOMPARE(worker.connections, 1);
        QCOMPARE(QCoro::waitFor(first.probe()), MachineForwarder::State::Connected);
        held.write("c");
        QTRY_VERIFY((answer += held.readAll()) == "AC");

        held.disconnectFromServer();
        QTRY_COMPARE(QCoro::waitFor(second.probe()), MachineForwarder::State::Connected);
    }

    // The name this computer gives in the clear part of the handshake says nothing about it,
    // and differs from one run to the next.
    void theIdentitySentIsRandom()
    {
        QSslServer sharing;
        sharing.setSslConfiguration(MachineLink::configuration());
        QStringList identities;
        connect(&sharing, &QSslServer::preSharedKeyAuthenticationRequired, this,
                [&identities](QSslSocket *, QSslPreSharedKeyAuthenticator *key) { identities << QString::fromUtf8(key->identity()); });
        QVERIFY(sharing.listen(QHostAddress::LocalHost, 0));
        for (int run = 0; run < 2; ++run) {
            QFile::remove(AppPaths::settingsFile());
            MachinePool pool;
            QVERIFY(pool.add(QStringLiteral("127.0.0.1:%1").arg(sharing.serverPort()), PairingCode::generate()));
            QCoro::waitFor(pool.refresh());
        }
        QCOMPARE(identities.size(), 2);
        for (const QString &identity : std::as_const(identities)) {
            QVERIFY(!identity.contains(QSysInfo::machineHostName(), Qt::CaseInsensitive));
            QVERIFY(identity.size() >= 16);
        }
        QVERIFY(identities.at(0) != identities.at(1));
    }

    // The addresses printed for an address to listen on are all open: "[::]" takes both
    // families, as its list says.
    void listensWhereItSays_data()
    {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<bool>("ipv4");
        QTest::addColumn<bool>("ipv6");
        QTest::newRow("[::]") << "::" << true << true;
        QTest::newRow("0.0.0.0") << "0.0.0.0" << true << false;
        QTest::newRow("::1") << "::1" << false << true;
    }

    void listensWhereItSays()
    {
        QFETCH(QString, listen);
        QFETCH(bool, ipv4);
        QFETCH(bool, ipv6);
        Worker worker;
        const QString code = PairingCode::generate();
        ShareListener sharing(code, worker.server.fullServerName());
        QVERIFY(sharing.listen(QHostAddress(listen), 0));
        const auto reaches = [&](const QString &host) {
            MachineForwarder peer(host, sharing.port(), code, QStringLiteral("x"));
            return QCoro::waitFor(peer.probe()) == MachineForwarder::State::Connected;
        };
        QCOMPARE(reaches(QStringLiteral("127.0.0.1")), ipv4);
        QCOMPARE(reaches(QStringLiteral("::1")), ipv6);
        const QStringList printed = MachineSharing::reachableAddresses(listen, sharing.port());
        for (const QString &address : printed) {
            const auto split = MachineSettings::splitAddress(address);
            QVERIFY2(split && reaches(split->first), qPrintable(address));
        }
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
