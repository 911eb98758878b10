/*
 * Drives EngineManager::ensureEngine against a local fake release host, then checks the state it
 * ends in, the files under the engine directory and the requests the host counted. For each case
 * init() clears the support directory and starts a new host, and config() reads that host's
 * address and archive hash, so it can only be called once the host is in place. Cases change the
 * settings or the host before they build the manager, then wait for the coroutine to finish. The
 * success cases expect one request for the x64 archive, while an unsupported machine or a usable
 * carried engine must cause none.
 */
#include "FakeEngine.h"
#include "FakeReleaseHost.h"
#include "TestMain.h"

#include "catalogue/DownloadManager.h"
#include "core/AppPaths.h"
#include "engine/EngineManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

namespace {

// The tag b8967 is also written out in archiveOnDisk() and in the address archiveNames() expects,
// so a move to another release has to change all three.
QString downloadedExe()
{
    return QDir(AppPaths::engineDir()).filePath(QStringLiteral("llama-b8967/llama-server"));
}

QString archiveOnDisk()
{
    return QDir(AppPaths::engineDir()).filePath(QStringLiteral("llama-b8967-bin-ubuntu-x64.tar.gz"));
}

} // namespace

class TestProvisioning : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeReleaseHost> m_host;

    // No carried engine; releases come from the local host, pinned to its archive.
    EngineConfig config() const
    {
        // Only the settings are kept: the temporary FakeEngine is gone at the end of this
        // statement, and the application directory it gave is replaced on the next line.
        EngineConfig config = FakeEngine().config();
        config.applicationDir = QDir::tempPath() + QStringLiteral("/nimbrel-no-such-app");
        config.releaseBaseUrl = m_host->baseUrl().toString();
        config.machine = QStringLiteral("x86_64");
        // The pin is keyed by the release's architecture name, x64, not by the machine name x86_64
        // set above.
        config.pinnedSha256 = {{QStringLiteral("x64"), m_host->archiveSha256()}};
        return config;
    }

    const QString x64Path = FakeReleaseHost::archivePath(QStringLiteral("x64"));

private Q_SLOTS:
    void init()
    {
        TestSupport::clearSupportDirectory();
        m_host = std::make_unique<FakeReleaseHost>(QStringLiteral(NIMBREL_FAKE_LLAMA_SERVER));
        QVERIFY2(m_host->isValid(), qPrintable(m_host->errorString()));
    }

    void archiveNames_data()
    {
        QTest::addColumn<QString>("machine");
        QTest::addColumn<QString>("arch");
        QTest::newRow("x86_64") << "x86_64" << "x64";
        QTest::newRow("aarch64") << "aarch64" << "arm64";
        // An empty name marks a machine without a release archive; archiveNames() then skips the
        // address check.
        QTest::newRow("riscv64") << "riscv64" << "";
    }

    void archiveNames()
    {
        QFETCH(QString, machine);
        QFETCH(QString, arch);
        QCOMPARE(EngineManager::machineArch(machine), arch);
        if (!arch.isEmpty()) {
            EngineConfig c = config();
            // The base ends in a slash and the expected address has just one there, so joining the
            // two must not double it.
            c.releaseBaseUrl = QStringLiteral("https://github.com/");
            QCOMPARE(EngineManager(c).archiveURL(arch).toString(),
                     QStringLiteral("https://github.com/ggml-org/llama.cpp/releases/download/b8967/llama-b8967-bin-ubuntu-%1.tar.gz").arg(arch));
        }
    }

    void fetchesUnpacksAndLoads()
    {
        EngineManager engine(config());
        QSignalSpy states(&engine, &EngineManager::stateChanged);
        QVERIFY(!engine.isEngineInstalled());

        QCoro::waitFor(engine.ensureEngine());

        QCOMPARE(engine.state(), EngineState::ready());
        // The signal carries no arguments, so listeners read state() themselves. first() also
        // needs at least one emission to have been recorded.
        QCOMPARE(states.first().isEmpty(), true);
        QVERIFY(QFileInfo(downloadedExe()).isExecutable());
        QVERIFY(!QFile::exists(archiveOnDisk()));
        QCOMPARE(engine.engineExe(), downloadedExe());
        // The unpacked stand-in really runs as the engine.
        QVERIFY(QCoro::waitFor(engine.load(FakeEngine::makeModel())));
        engine.stop();
        // Present now: a second call fetches nothing.
        QCoro::waitFor(engine.ensureEngine());
        QCOMPARE(m_host->requestCount(x64Path), 1);
    }

    void failures_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("wrongPin");
        QTest::addColumn<QString>("message");
        QTest::newRow("404") << Fault{.status = 404} << false << "Impossible de télécharger le moteur : Fichier introuvable (404) : il a sans doute été retiré ou renommé sur le serveur.";
        QTest::newRow("fingerprint mismatch") << Fault{} << true
            << "Impossible de télécharger le moteur : l'empreinte de l'archive ne correspond pas à la version attendue.";
        QTest::newRow("truncated archive") << Fault{.cutAfter = 100} << false << "";
    }

    void failures()
    {
        QFETCH(Fault, fault);
        QFETCH(bool, wrongPin);
        QFETCH(QString, message);
        m_host->setFault(x64Path, fault);
        EngineConfig c = config();
        // 64 characters is the length of a SHA-256 in hexadecimal, so this pin has the right shape
        // and fails only because it differs from the archive's hash.
        if (wrongPin)
            c.pinnedSha256[QStringLiteral("x64")] = QByteArray(64, 'a');
        EngineManager engine(c);

        QCoro::waitFor(engine.ensureEngine());

        QCOMPARE(engine.state().kind, EngineState::Kind::Failed);
        // The truncated row leaves its message empty, so there only the kind of failure and the
        // files left behind are checked.
        if (!message.isEmpty())
            QCOMPARE(engine.state().message, message);
        QVERIFY(!QFile::exists(downloadedExe()));
        QVERIFY(!QFile::exists(archiveOnDisk()));
        // Nothing, but the bytes of an archive cut short, kept for the next try.
        QStringList left = QDir(AppPaths::engineDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        left.removeIf([](const QString &name) { return name.startsWith(QLatin1String(DownloadManager::partialPrefix)); });
        QVERIFY2(left.isEmpty(), qPrintable(left.join(' ')));
    }

    void notAnEngine_data()
    {
        QTest::addColumn<bool>("directory");
        QTest::newRow("a directory named llama-server") << true;
        QTest::newRow("a file that cannot run") << false;
    }

    void notAnEngine()
    {
        // Only an executable regular file counts; anything else is replaced by the release.
        QFETCH(bool, directory);
        if (directory) {
            QDir().mkpath(downloadedExe());
        } else {
            QDir().mkpath(QFileInfo(downloadedExe()).path());
            // Creating the file this way gives it no execute permission, and the temporary QFile
            // closes it at the end of the statement, leaving it empty.
            QFile(downloadedExe()).open(QIODevice::WriteOnly);
        }
        EngineManager engine(config());
        QVERIFY(!engine.isEngineInstalled());
        QVERIFY(!engine.engineExeExists());

        QCoro::waitFor(engine.ensureEngine());

        QCOMPARE(engine.state(), EngineState::ready());
        // Directories normally carry the execute bit as well, so isExecutable() alone could be
        // satisfied by the directory of the first row; isFile() rules that out.
        QVERIFY(QFileInfo(downloadedExe()).isFile() && QFileInfo(downloadedExe()).isExecutable());
        QCOMPARE(m_host->requestCount(x64Path), 1);
    }

    void unpackerThatCannotStart()
    {
        EngineConfig c = config();
        // The download itself succeeds and only the unpacking fails, which is why the archive is
        // expected to stay, unlike after a wrong fingerprint.
        c.tarProgram = QDir::tempPath() + QStringLiteral("/nimbrel-no-such-dir/tar");
        EngineManager engine(c);
        QCoro::waitFor(engine.ensureEngine());
        QCOMPARE(engine.state(), EngineState::failed(QStringLiteral("Impossible de télécharger le moteur : le fichier %1 est introuvable.")
                                                         .arg(c.tarProgram)));
        QVERIFY(QFile::exists(archiveOnDisk())); // kept for the next attempt
    }

    void archiveWithoutTheExecutable()
    {
        // Replaces the host from init() with one whose archive holds the executable under another
        // folder. This has to come before config(), which takes the address and the hash from the
        // current host, so the fingerprint matches and the failure comes after unpacking.
        m_host = std::make_unique<FakeReleaseHost>(QStringLiteral(NIMBREL_FAKE_LLAMA_SERVER), QStringLiteral("other/llama-server"));
        EngineManager engine(config());
        QCoro::waitFor(engine.ensureEngine());
        QCOMPARE(engine.state(), EngineState::failed(QStringLiteral("Moteur introuvable après extraction.")));
        QVERIFY(!QFile::exists(archiveOnDisk()));
    }

    void unsupportedArchitecture()
    {
        EngineConfig c = config();
        c.machine = QStringLiteral("riscv64");
        EngineManager engine(c);
        QCoro::waitFor(engine.ensureEngine());
        QCOMPARE(engine.state(), EngineState::failed(QStringLiteral(
            "Moteur local absent : cette version de Nimbrel doit embarquer son propre llama-server pour cette architecture.")));
        QCOMPARE(m_host->requests().size(), 0);
    }

    void carriedEngineIsPreferred()
    {
        FakeEngine fake; // carries the stand-in as Engine/llama-server
        EngineConfig c = config();
        c.applicationDir = fake.config().applicationDir;
        EngineManager engine(c);
        QCoro::waitFor(engine.ensureEngine());
        QCOMPARE(engine.state(), EngineState::ready());
        QCOMPARE(engine.engineExe(), QDir::cleanPath(c.applicationDir + QStringLiteral("/Engine/llama-server")));
        QCOMPARE(m_host->requests().size(), 0);

        // A carried file that cannot run does not count: the release is fetched.
        QTemporaryDir app;
        QDir(app.path()).mkpath(QStringLiteral("Engine"));
        QFile plain(app.filePath(QStringLiteral("Engine/llama-server")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        c.applicationDir = app.path();
        EngineManager other(c);
        // Before anything is fetched, engineExe() already names the download location, as the
        // carried file is passed over.
        QCOMPARE(other.engineExe(), downloadedExe());
        QCoro::waitFor(other.ensureEngine());
        QCOMPARE(other.state(), EngineState::ready());
        QCOMPARE(m_host->requestCount(x64Path), 1);
    }

    void secondCallDuringAFetchLeavesItAlone()
    {
        // Small delayed chunks stretch the download, so the second call can be made while it is
        // still running.
        m_host->setFault(x64Path, Fault{.chunkSize = 4096, .chunkDelayMs = 5});
        EngineManager engine(config());
        QList<double> fractions;
        connect(&engine, &EngineManager::stateChanged, this, [&] {
            if (engine.state().kind == EngineState::Kind::InstallingEngine)
                fractions << engine.state().fraction;
        });
        // The task starts running here and is kept, so that it can be awaited after the second
        // call.
        QCoro::Task<> first = engine.ensureEngine();
        // Two reports with the last above zero show that the fetch is under way and has made
        // progress.
        QTRY_VERIFY(fractions.size() >= 2 && fractions.last() > 0.0);
        const EngineState during = engine.state();
        QCoro::waitFor(engine.ensureEngine()); // returns at once
        QCOMPARE(engine.state(), during);
        QCoro::waitFor(first);
        QCOMPARE(engine.state(), EngineState::ready());
        QCOMPARE(m_host->requestCount(x64Path), 1);
        // Progress may repeat a value but never go back: 0.1, 0.1, 0.3 passes, 0.3, 0.1 does not.
        QVERIFY(std::is_sorted(fractions.begin(), fractions.end()));
        QCOMPARE(EngineState::installingEngine(0.42).label(), QStringLiteral("Moteur 42 %"));
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestProvisioning)
#include "tst_provisioning.moc"
