#include "FakeHub.h"
#include "TestMain.h"

#include "catalogue/DownloadManager.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

const DownloadManager::Options quickRetries{3, std::chrono::milliseconds(20)};

struct Result
{
    std::optional<DownloadFailure> failure;
    QList<double> progress;
};

Result fetch(const QUrl &url, const QString &destination)
{
    Result result;
    result.failure = QCoro::waitFor(DownloadManager::download(
        url, destination, [&result](double fraction) { result.progress << fraction; }, quickRetries));
    return result;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Temporary files of the download, beside the destination.
QStringList leftovers(const QString &directory)
{
    return QDir(directory).entryList({QStringLiteral(".nimbrel-download-*")}, QDir::Files | QDir::Hidden);
}

} // namespace

class TestDownload : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeHub> m_hub;
    std::unique_ptr<QTemporaryDir> m_dir;

    QString dest(const QString &name) const { return m_dir->filePath(name); }

private Q_SLOTS:
    void init()
    {
        m_hub = std::make_unique<FakeHub>();
        m_dir = std::make_unique<QTemporaryDir>();
        m_hub->addFile(QStringLiteral("/o/m/resolve/main/model.gguf"), 300000, 7);
    }

    void downloadsIntoNestedDirectories()
    {
        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")),
                                    dest(QStringLiteral("a/b/c/model.gguf")));
        QVERIFY(!result.failure);
        QCOMPARE(contents(dest(QStringLiteral("a/b/c/model.gguf"))), FakeHub::pattern(0, 300000, 7));
        QVERIFY(!result.progress.isEmpty());
        QCOMPARE(result.progress.last(), 1.0);
        QVERIFY(std::is_sorted(result.progress.begin(), result.progress.end()));
        QVERIFY(leftovers(dest(QStringLiteral("a/b/c"))).isEmpty());
    }

    void existingCompleteFileIsKept()
    {
        QFile existing(dest(QStringLiteral("model.gguf")));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("already here");
        existing.close();
        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")), existing.fileName());
        QVERIFY(!result.failure);
        QCOMPARE(result.progress, QList<double>{1.0});
        QCOMPARE(contents(existing.fileName()), QByteArray("already here"));
        QCOMPARE(m_hub->requests().size(), 0);
    }

    void emptyFileIsReplaced()
    {
        QFile(dest(QStringLiteral("model.gguf"))).open(QIODevice::WriteOnly);
        QVERIFY(!fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")), dest(QStringLiteral("model.gguf"))).failure);
        QCOMPARE(contents(dest(QStringLiteral("model.gguf"))).size(), 300000);
    }

    void withoutLengthProgressIsWhole()
    {
        m_hub->setFault(QStringLiteral("/o/m/resolve/main/model.gguf"), Fault{.omitContentLength = true, .chunkSize = 50000});
        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")), dest(QStringLiteral("m.gguf")));
        QVERIFY(!result.failure);
        QVERIFY(result.progress.size() >= 2);
        for (double fraction : result.progress)
            QCOMPARE(fraction, 1.0);
        QCOMPARE(contents(dest(QStringLiteral("m.gguf"))).size(), 300000);
    }

    void followsRedirects()
    {
        m_hub->setFault(QStringLiteral("/o/m/resolve/main/moved.gguf"), Fault{.redirectTo = "/o/m/resolve/main/model.gguf"});
        QVERIFY(!fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("moved.gguf")), dest(QStringLiteral("m.gguf"))).failure);
        QCOMPARE(contents(dest(QStringLiteral("m.gguf"))), FakeHub::pattern(0, 300000, 7));
    }

    void failures_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("message");
        QTest::newRow("404 asked three times") << Fault{.status = 404} << 3 << false << "Réponse du serveur : 404.";
        QTest::newRow("401") << Fault{.status = 401} << 3 << false
                             << "Accès refusé (401) : ce modèle est restreint et demande un compte Hugging Face.";
        QTest::newRow("429") << Fault{.status = 429} << 3 << false
                             << "Limite de téléchargements atteinte (429). Réessaie dans quelques instants.";
        // Qt itself resends once a request whose connection closed early: no count here.
        QTest::newRow("cut mid-body, always") << Fault{.cutAfter = 1000} << 0 << false << "";
        // A body cut without a Content-Length cannot be told from a complete one, and Qt may or
        // may not report the close: no row for it.
        QTest::newRow("500 twice, then fine") << Fault{.status = 500, .times = 2} << 3 << true << "";
        QTest::newRow("connection closed, then fine") << Fault{.closeWithoutAnswer = true, .times = 1} << 2 << true << "";
    }

    void failures()
    {
        QFETCH(Fault, fault);
        QFETCH(int, requests);
        QFETCH(bool, succeeds);
        QFETCH(QString, message);
        const QString path = QStringLiteral("/o/m/resolve/main/model.gguf");
        m_hub->setFault(path, fault);
        const QString target = dest(QStringLiteral("x/model.gguf"));

        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")), target);

        if (requests > 0)
            QCOMPARE(m_hub->requestCount(path), requests);
        QCOMPARE(!result.failure, succeeds);
        if (!message.isEmpty())
            QCOMPARE(result.failure->description, message);
        if (succeeds && !fault.omitContentLength)
            QCOMPARE(contents(target), FakeHub::pattern(0, 300000, 7));
        if (!succeeds)
            QVERIFY(!QFile::exists(target)); // never a partial file at the destination
        QVERIFY(leftovers(dest(QStringLiteral("x"))).isEmpty());
    }

    void failureKeepsAnOldDestination()
    {
        // An old complete-looking file is never there (it would be returned at once), but an
        // empty one is, and a failed attempt must not turn it into a partial file.
        QDir().mkpath(dest(QStringLiteral("x")));
        QFile(dest(QStringLiteral("x/model.gguf"))).open(QIODevice::WriteOnly);
        m_hub->setFault(QStringLiteral("/o/m/resolve/main/model.gguf"), Fault{.cutAfter = 5000});
        QVERIFY(fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")), dest(QStringLiteral("x/model.gguf"))).failure);
        QCOMPARE(QFileInfo(dest(QStringLiteral("x/model.gguf"))).size(), 0);
    }

    void unreachableServerIsDescribedInFrench()
    {
        const Result result = fetch(QUrl(QStringLiteral("http://127.0.0.1:1/o/m/resolve/main/model.gguf")),
                                    dest(QStringLiteral("model.gguf")));
        QVERIFY(result.failure);
        QCOMPARE(result.failure->description, QStringLiteral("connexion refusée par le serveur."));
        QCOMPARE(result.failure->httpStatus, 0);
    }

    void unwritableDestinationFails()
    {
        QFile blocker(dest(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")),
                                    dest(QStringLiteral("file/sub/model.gguf")));
        QVERIFY(result.failure);
        QVERIFY(!result.failure->description.isEmpty());
        QCOMPARE(m_hub->requests().size(), 0);
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestDownload)
#include "tst_download.moc"
