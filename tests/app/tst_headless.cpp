// "nimbrel --install" and "--list" as a script runs them, against the fake Hub: the store's own
// installation without a window (parts, projector, checksums, resumption), its refusals in
// French, and the data directory an open Nimbrel holds.
#include "FakeHub.h"
#include "TestMain.h"

#include "app/HeadlessCommands.h"
#include "catalogue/DownloadManager.h"
#include "core/FileFormat.h"
#include "machines/MachineLink.h"
#include "machines/PairingCode.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>

#include <csignal>

#include <sys/stat.h>

namespace {

struct Run
{
    // Stays at -1 when the program could not start or had to be killed, which matches none of the
    // exit codes expected below (0, 1 and 2).
    int exitCode = -1;
    QString out;
    QString err;
};

const QString visionId = QStringLiteral("acme/Vision-GGUF");
const QString splitId = QStringLiteral("acme/Big-GGUF");

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestHeadless : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeHub> m_hub;
    // Given to the program as XDG_DATA_HOME. Its files are then expected in the Nimbrel folder
    // below, which support() names.
    std::unique_ptr<QTemporaryDir> m_data;

    QString support() const { return QDir(m_data->path()).filePath(QStringLiteral("Nimbrel")); }
    // For "acme/Vision-GGUF" and "vision.Q4_K_M.gguf" this gives
    // Models/acme__Vision-GGUF/vision.Q4_K_M.gguf under support(). The id is copied first because
    // replace() works in place. A name with a folder, such as "q4/big…", keeps it.
    QString modelFile(const QString &id, const QString &name) const
    {
        return support() + QStringLiteral("/Models/") + QString(id).replace(QLatin1Char('/'), QLatin1String("__")) + u'/' + name;
    }

    // A repository whose files the fake Hub generates, listed with their real checksums.
    void serve(const QString &id, const QList<std::pair<QString, qint64>> &files)
    {
        // The README has neither content on the Hub nor a checksum: it is a listed file that is
        // not a model.
        QJsonArray siblings{QJsonObject{{"rfilename", "README.md"}, {"size", 10}}};
        // The seed is raised before use, so the files get 21, 22, 23 in the order given. Cases
        // that compare contents rely on this: 22 is vision.Q4_K_M.gguf and 23 is the projector,
        // and reordering the list in init() would break them.
        quint32 seed = 20;
        for (const auto &[name, size] : files) {
            const QString path = FakeHub::filePath(id, name);
            m_hub->addFile(path, size, ++seed);
            siblings.append(QJsonObject{{"rfilename", name},
                                        {"size", size},
                                        {"lfs", QJsonObject{{"sha256", QString::fromLatin1(m_hub->fileSha256(path))}, {"size", size}}}});
        }
        m_hub->setDetail(id, QJsonDocument(QJsonObject{{"id", id}, {"siblings", siblings}}).toJson(QJsonDocument::Compact));
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Without these the program finds no display, even when the tests run inside a desktop
        // session.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_data->path());
        // Sends the program's Hub requests to the fake one.
        environment.insert(QStringLiteral("HF_ENDPOINT"), m_hub->baseUrl().toString());
        return environment;
    }

    // Runs the application while this process's event loop serves the fake Hub; `during`
    // is called once the process has started.
    Run run(const QStringList &arguments, const std::function<void(QProcess &)> &during = {})
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(NIMBREL_APP_BINARY), arguments);
        if (!process.waitForStarted())
            return {};
        // `during` may run the event loop itself, so the program can already have ended when it
        // returns.
        if (during)
            during(process);
        QSignalSpy finished(&process, &QProcess::finished);
        // The state is checked first because a finished signal emitted before the spy existed
        // would be missed, and the wait would last the full minute. The spy's wait keeps the event
        // loop turning, which waitForFinished() would not do: the fake Hub could then not answer
        // and the program would hang.
        if (process.state() != QProcess::NotRunning && !finished.wait(60000)) {
            process.kill();
            process.waitForFinished();
            return {};
        }
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // Gives an empty array when models.json is missing or is not a JSON array, so "nothing
    // registered" needs no case of its own.
    QJsonArray registry() const
    {
        return QJsonDocument::fromJson(contents(support() + QStringLiteral("/models.json"))).array();
    }

private Q_SLOTS:
    void init()
    {
        m_hub = std::make_unique<FakeHub>();
        m_data = std::make_unique<QTemporaryDir>();
        // The smaller Q4_K_M comes second, so taking the first file in the list would not pass for
        // choosing the recommended one.
        serve(visionId, {{"vision.Q8_0.gguf", 300000}, {"vision.Q4_K_M.gguf", 200000}, {"mmproj-vision-f16.gguf", 50000}});
        // The second part is listed first, so registering the model by its first part cannot come
        // from the listing order alone.
        serve(splitId, {{"q4/big-Q4_K_M-00002-of-00003.gguf", 90000},
                        {"q4/big-Q4_K_M-00001-of-00003.gguf", 100000},
                        {"q4/big-Q4_K_M-00003-of-00003.gguf", 80000}});
    }

    void parsesModelNames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("file");
        QTest::newRow("repository") << "Qwen/Qwen2.5-0.5B-Instruct-GGUF" << "Qwen/Qwen2.5-0.5B-Instruct-GGUF" << "";
        QTest::newRow("with a file in a folder") << "o/n:sub/m-Q8_0.gguf" << "o/n" << "sub/m-Q8_0.gguf";
        QTest::newRow("no owner") << "Qwen2.5" << "" << "";
        QTest::newRow("three levels") << "a/b/c" << "" << "";
        // A colon with nothing after it refuses the whole text; it is not read as the plain
        // repository "a/b".
        QTest::newRow("empty file") << "a/b:" << "" << "";
    }

    void parsesModelNames()
    {
        QFETCH(QString, text);
        const auto parsed = HeadlessCommands::parseModel(text);
        // A refused text gives no pair, which is compared as two empty strings. An empty "id"
        // column thus means refused, while an empty "file" beside an id means that no file was
        // named.
        QTEST(parsed ? parsed->first : QString(), "id");
        QTEST(parsed ? parsed->second : QString(), "file");
    }

    // The recommended file, the projector beside it, both checked; then --list shows it.
    void installsAModelWithItsProjector()
    {
        const Run install = run({QStringLiteral("--install"), visionId});
        QVERIFY2(install.exitCode == 0, qPrintable(install.err));
        // Only the last line is compared, since progress lines may come before it. Skipping empty
        // parts drops the one after the final line break.
        QCOMPARE(install.out.split(u'\n', Qt::SkipEmptyParts).last(), QStringLiteral("Installé : acme/Vision-GGUF (vision.Q4_K_M.gguf)"));
        QCOMPARE(contents(modelFile(visionId, QStringLiteral("vision.Q4_K_M.gguf"))),
                 m_hub->pattern(0, 200000, 22));
        QCOMPARE(contents(modelFile(visionId, QStringLiteral("mmproj-vision-f16.gguf"))), m_hub->pattern(0, 50000, 23));
        // One entry for two files on disk: the projector is not registered as a model of its own.
        QCOMPARE(registry().size(), 1);
        QCOMPARE(registry().at(0)[QStringLiteral("fileName")].toString(), QStringLiteral("vision.Q4_K_M.gguf"));

        const Run list = run({QStringLiteral("--list")});
        QCOMPARE(list.exitCode, 0);
        // The columns are separated by tabs, and the size is the model's 200000 bytes without the
        // projector's 50000.
        QCOMPARE(list.out, QStringLiteral("acme/Vision-GGUF\tvision.Q4_K_M.gguf\t") + FileFormat::bytes(200000) + u'\n');
    }

    // A model cut into parts is one installation of every part, registered by its first.
    void installsEveryPartOfASplitModel()
    {
        const Run install = run({QStringLiteral("--install"), splitId});
        QVERIFY2(install.exitCode == 0, qPrintable(install.err));
        for (int part = 1; part <= 3; ++part)
            QVERIFY(QFile::exists(modelFile(splitId, QStringLiteral("q4/big-Q4_K_M-0000%1-of-00003.gguf").arg(part))));
        QCOMPARE(registry().size(), 1);
        QCOMPARE(registry().at(0)[QStringLiteral("fileName")].toString(), QStringLiteral("q4/big-Q4_K_M-00001-of-00003.gguf"));
        // The size covers all the parts: 90000 + 100000 + 80000 = 270000.
        QCOMPARE(registry().at(0)[QStringLiteral("fileSize")].toInteger(), 270000);
    }

    void refusalsAreSaidInFrench_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("err");
        QTest::newRow("not a repository name") << "vision" << "Modèle invalide : « vision ». Attendu : PROPRIÉTAIRE/NOM[:FICHIER]\n";
        // The expected texts are compared as beginnings, because this message goes on with a
        // reason that is not fixed here.
        QTest::newRow("unknown repository") << "nobody/none" << "Impossible de lire nobody/none : ";
        QTest::newRow("unknown file") << "acme/Vision-GGUF:nope.gguf" << "Fichier introuvable dans acme/Vision-GGUF : nope.gguf\n";
        // The projector does exist in the repository, yet naming it as the model gives the same
        // answer as a file that does not.
        QTest::newRow("a projector is no model") << "acme/Vision-GGUF:mmproj-vision-f16.gguf"
                                                 << "Fichier introuvable dans acme/Vision-GGUF : mmproj-vision-f16.gguf\n";
        QTest::newRow("bytes that are not the Hub's") << "acme/Vision-GGUF:vision.Q8_0.gguf"
                                                      << "Fichier corrompu : somme de contrôle différente\n";
    }

    void refusalsAreSaidInFrench()
    {
        QFETCH(QString, model);
        QFETCH(QString, err);
        // The Q8_0 file's listed checksum is another file's.
        m_hub->setListsServedChecksums(false);
        QByteArray detail = m_hub->detail(visionId);
        // Only the listing changes: the Q8_0 entry now carries the checksum of Q4_K_M while its
        // bytes stay the same, so the download completes and then fails the check. The other rows
        // are refused before any file matters.
        detail.replace(m_hub->fileSha256(FakeHub::filePath(visionId, QStringLiteral("vision.Q8_0.gguf"))),
                       m_hub->fileSha256(FakeHub::filePath(visionId, QStringLiteral("vision.Q4_K_M.gguf"))));
        m_hub->setDetail(visionId, detail);

        const Run install = run({QStringLiteral("--install"), model});
        QCOMPARE(install.exitCode, 1);
        QVERIFY2(install.err.startsWith(err), qPrintable(install.err));
        // A refusal must leave neither an entry in the registry nor a file under its final name,
        // even when all the bytes had arrived.
        QVERIFY(registry().isEmpty());
        QVERIFY(!QFile::exists(modelFile(visionId, QStringLiteral("vision.Q8_0.gguf"))));
    }

    void anOpenNimbrelKeepsItsDataDirectory()
    {
        QVERIFY(QDir().mkpath(support()));
        QLockFile lock(QDir(support()).filePath(QStringLiteral("nimbrel.lock")));
        QVERIFY(lock.tryLock(0));
        const Run refused = run({QStringLiteral("--install"), visionId});
        QCOMPARE(refused.exitCode, 2);
        QCOMPARE(refused.err, QStringLiteral("Nimbrel est ouvert : installez depuis la Boutique.\n"));
        QCOMPARE(m_hub->requests().size(), 0);
        // Listing reads only: it answers while the window is open.
        const Run listed = run({QStringLiteral("--list")});
        QCOMPARE(listed.exitCode, 0);
        QVERIFY(listed.err.isEmpty());
    }

    // "--serve": the local API without a window, its key from a file and never printed, a
    // clean end on SIGTERM; refused while the window holds the data directory.
    void servesTheModelsUntilTerminated()
    {
        QFile keyFile(m_data->filePath(QStringLiteral("key.txt")));
        QVERIFY(keyFile.open(QIODevice::WriteOnly));
        keyFile.write("nmb-cle-du-script-0123456789\n");
        keyFile.close();
        QVERIFY(keyFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        int listed = 0;
        const Run served = run({QStringLiteral("--serve"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port),
                                QStringLiteral("--key-file"), keyFile.fileName()},
                               [&](QProcess &process) {
                                   QNetworkAccessManager network;
                                   QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/v1/models").arg(port)));
                                   request.setRawHeader("Authorization", "Bearer nmb-cle-du-script-0123456789");
                                   QTRY_VERIFY_WITH_TIMEOUT(
                                       [&] {
                                           std::unique_ptr<QNetworkReply> reply(network.get(request));
                                           QSignalSpy done(reply.get(), &QNetworkReply::finished);
                                           done.wait(2000);
                                           listed = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                                           return listed == 200;
                                       }(),
                                       20000);
                                   ::kill(pid_t(process.processId()), SIGTERM);
                               });
        QCOMPARE(listed, 200);
        QVERIFY2(served.exitCode == 0, qPrintable(served.err));
        QCOMPARE(served.out, QStringLiteral("Serveur local : http://127.0.0.1:%1/v1\nClé : celle de %2\nServeur local arrêté.\n")
                                 .arg(port)
                                 .arg(keyFile.fileName()));

        QLockFile lock(QDir(support()).filePath(QStringLiteral("nimbrel.lock")));
        QVERIFY(lock.tryLock(0));
        const Run refused = run({QStringLiteral("--serve")});
        QCOMPARE(refused.exitCode, 2);
        QVERIFY(refused.err.contains(QStringLiteral("Nimbrel est ouvert")));
    }

    // "--share" on a machine without a screen: the worker behind the paired listener, the
    // code taken from a file and never printed, a clean end on SIGTERM.
    void sharesThisMachineUntilTerminated()
    {
        if (!QFileInfo(QFileInfo(QStringLiteral(NIMBREL_APP_BINARY)).dir().filePath(QStringLiteral("Engine/rpc-server"))).isExecutable())
            QSKIP("no engine carried beside the build: ./nimbrel test carries it");
        const QString code = PairingCode::generate();
        QFile codeFile(m_data->filePath(QStringLiteral("code.txt")));
        QVERIFY(codeFile.open(QIODevice::WriteOnly));
        codeFile.write(code.toUtf8() + '\n');
        // Closing writes out the buffered code before the program opens the file.
        codeFile.close();
        QTcpServer probe;
        // Port 0 lets the system pick a free port. The probe is closed again so that the program
        // can listen on that same port.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();

        // Declared outside the callback so that the last state seen can still be checked after the
        // program has ended.
        MachineForwarder::State state = MachineForwarder::State::Unknown;
        const Run shared = run({QStringLiteral("--share"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port),
                                QStringLiteral("--code-file"), codeFile.fileName()},
                               [&](QProcess &process) {
                                   MachineForwarder forwarder(QStringLiteral("127.0.0.1"), port, code, QStringLiteral("test"));
                                   // The listener needs time to come up, so the probe is repeated
                                   // until it connects or 20 seconds have passed. Only then is
                                   // SIGTERM sent, so the program is stopped while it is really
                                   // sharing.
                                   QTRY_VERIFY_WITH_TIMEOUT(
                                       (state = QCoro::waitFor(forwarder.probe())) == MachineForwarder::State::Connected, 20000);
                                   ::kill(pid_t(process.processId()), SIGTERM);
                               });
        QCOMPARE(state, MachineForwarder::State::Connected);
        // Left to its default action, SIGTERM would kill the program before it could print its
        // last line. Exit code 0 together with "Partage arrêté." shows that it handled the signal.
        QVERIFY2(shared.exitCode == 0, qPrintable(shared.err));
        QVERIFY(shared.out.startsWith(QStringLiteral("Cette machine est partagée.\nAdresses : 127.0.0.1:%1\n").arg(port)));
        QVERIFY(!shared.out.contains(code));
        QVERIFY(shared.out.endsWith(QStringLiteral("Partage arrêté.\n")));
    }

    // A code file that gives no code is an error said in French, before anything listens; one
    // that other accounts can read is used with a warning.
    void codeFilesAreCheckedBeforeSharing_data()
    {
        QTest::addColumn<QByteArray>("contents"); // "-": no file; "/": a folder
        QTest::addColumn<int>("mode");
        // %1 stands for the path of the code file, known only once the case has its data
        // directory.
        QTest::addColumn<QString>("error");
        const QString noCode = QStringLiteral("Le fichier %1 ne contient pas de code d'appariement.\n");
        QTest::newRow("empty") << QByteArray() << 0600 << noCode;
        QTest::newRow("blank lines") << QByteArray(" \n\n") << 0600 << noCode;
        QTest::newRow("missing") << QByteArray("-") << 0600 << QStringLiteral("Impossible de lire le code dans %1 : le fichier n'existe pas.\n");
        QTest::newRow("a folder") << QByteArray("/") << 0700 << QStringLiteral("Impossible de lire le code dans %1 : c'est un dossier.\n");
        // Stops at the address to listen on, after reading the code.
        QTest::newRow("readable by others")
            << PairingCode::generate().toUtf8() + '\n' << 0644
            << QStringLiteral("Attention : d'autres comptes de cet ordinateur peuvent lire %1, et donc le code qui ouvre cette "
                              "machine. « chmod 600 %1 » le réserve à vous.\nAdresse d'écoute invalide : « nulle-part:0 »\n");
        QTest::newRow("private") << PairingCode::generate().toUtf8() + '\n' << 0600
                                 << QStringLiteral("Adresse d'écoute invalide : « nulle-part:0 »\n");
    }

    void codeFilesAreCheckedBeforeSharing()
    {
        QFETCH(QByteArray, contents);
        QFETCH(int, mode);
        QFETCH(QString, error);
        const QString path = m_data->filePath(QStringLiteral("code.txt"));
        if (contents == "/") {
            QVERIFY(QDir().mkpath(path));
        } else if (contents != "-") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(contents);
        }
        // The mode is set explicitly because the one a new file gets depends on the umask of
        // whoever runs the tests. The row without a file has nothing to change.
        QVERIFY(contents == "-" || ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
        // The address is invalid on purpose: even with a good code the command ends by itself
        // instead of sharing until it is stopped.
        const Run refused = run({QStringLiteral("--share"), QStringLiteral("--listen"), QStringLiteral("nulle-part:0"),
                                 QStringLiteral("--code-file"), path});
        QCOMPARE(refused.exitCode, 1);
        // arg() replaces every %1, so the warning that names the path twice is filled in by one
        // call.
        QCOMPARE(refused.err, error.arg(path));
        QVERIFY(refused.out.isEmpty());
        // Leaves out the rows without a code: "-" and "/" are only markers, and blank contents
        // trim to an empty text, which every string contains, so the check would fail for them.
        if (contents.trimmed().size() > 1)
            QVERIFY(!refused.err.contains(QString::fromUtf8(contents.trimmed())));
    }

    // Ctrl+C keeps the bytes and their validator; the next run asks only for the rest, and
    // prints its progress once a second.
    void anInterruptedInstallationGoesOnNextTime()
    {
        const QString path = FakeHub::filePath(visionId, QStringLiteral("vision.Q4_K_M.gguf"));
        // 200000 bytes in chunks of 2000 make 100 chunks, about 2.5 seconds at 25 ms each. The
        // 20000 bytes awaited below arrive after some 10 chunks, which leaves ample time to
        // interrupt.
        m_hub->setFault(path, Fault{.chunkSize = 2000, .chunkDelayMs = 25});
        const QString partial = DownloadManager::partialPath(modelFile(visionId, QStringLiteral("vision.Q4_K_M.gguf")));
        const Run stopped = run({QStringLiteral("--install"), visionId}, [&](QProcess &process) {
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partial).size() > 20000, 20000);
            ::kill(pid_t(process.processId()), SIGINT);
        });
        QCOMPARE(stopped.exitCode, 1);
        QCOMPARE(stopped.err, QStringLiteral("Installation interrompue : elle reprendra là où elle s'est arrêtée.\n"));
        const qint64 kept = QFileInfo(partial).size();
        // Less than the full size proves that the signal arrived in the middle of the download.
        QVERIFY(kept > 20000 && kept < 200000);
        QVERIFY(QFile::exists(partial + QStringLiteral(".etag")));
        QVERIFY(registry().isEmpty());

        // Forgets the first run's requests, so the positions used below count from the start of
        // the second run.
        m_hub->clearRequests();
        // With little more than 20000 bytes kept, nearly 90 chunks remain, about 1.3 seconds at 15
        // ms each: long enough for a progress line printed once a second.
        m_hub->setFault(path, Fault{.chunkSize = 2000, .chunkDelayMs = 15});
        const Run resumed = run({QStringLiteral("--install"), visionId});
        QVERIFY2(resumed.exitCode == 0, qPrintable(resumed.err));
        // The whole file is compared, so a join that repeated or lost bytes at the point of
        // interruption would show.
        QCOMPARE(contents(modelFile(visionId, QStringLiteral("vision.Q4_K_M.gguf"))), m_hub->pattern(0, 200000, 22));
        const HttpRequest first = m_hub->requests().at(1); // after the detail
        QCOMPARE(first.path(), path);
        // With 24000 bytes kept, the header must read "bytes=24000-": from the first missing byte
        // to the end.
        QCOMPARE(first.header("Range"), QByteArray("bytes=") + QByteArray::number(kept) + '-');
        // Matches a whole line such as "42 %", optionally followed by " · " and more text. The
        // multiline option lets ^ and $ match at each line instead of only at the ends of the
        // output.
        static const QRegularExpression progress(QStringLiteral("^\\d+ %( · .+)?$"), QRegularExpression::MultilineOption);
        QVERIFY2(progress.match(resumed.out).hasMatch(), qPrintable(resumed.out));
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestHeadless)
#include "tst_headless.moc"
