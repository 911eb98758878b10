/*
 * Runs DownloadManager::download against local HTTP servers that misbehave on demand, then checks
 * the file on disk, the progress reported, the failure text and the requests the server saw. A
 * test sets up the server and the destination, calls fetch, which blocks until the download ends,
 * and reads the results afterwards. Because fetch blocks, whatever must change in mid-download is
 * done from a slot on the server's requestReceived signal or from a callback in the options. Byte
 * offsets taken from the Range headers show whether an attempt resumed or started over. The last
 * test leaves the network aside and checks the sweep of old temporary files.
 */
#include "FakeHub.h"
#include "TestMain.h"

#include "catalogue/DownloadManager.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>

namespace {

// Three attempts in all, with a first pause of 20 ms. A fault that never clears is therefore asked
// three times, as the 429 row of failures_data counts, and the test still ends quickly.
const DownloadManager::Options quickRetries{3, std::chrono::milliseconds(20)};

// What a download leaves for a test to inspect. An empty failure means success, so the tests check
// it before they read its description.
struct Result
{
    std::optional<DownloadFailure> failure;
    QList<double> progress;
};

// Waiting on the coroutine keeps an event loop turning, so slots and callbacks of the calling test
// run while this function blocks. The progress callback holds a reference to the local result,
// which stays valid because the wait does not return before the download is over.
Result fetch(const QUrl &url, const QString &destination, DownloadManager::Options options = quickRetries)
{
    Result result;
    result.failure = QCoro::waitFor(DownloadManager::download(
        url, destination, [&result](double fraction) { result.progress << fraction; }, options));
    return result;
}

// Where each request asked to start ("Range: bytes=N-"), 0 for a whole request.
QList<qint64> rangeStarts(const QList<HttpRequest> &requests)
{
    // The pattern accepts an open-ended range alone: "bytes=700000-" gives 700000. Without the
    // header nothing matches, the capture is empty and toLongLong turns it into 0, which is how a
    // whole request appears in the list.
    static const QRegularExpression form(QStringLiteral(R"(^bytes=(\d+)-$)"));
    QList<qint64> starts;
    for (const HttpRequest &request : requests)
        starts << form.match(QString::fromLatin1(request.header("Range"))).captured(1).toLongLong();
    return starts;
}

// A file that is missing or cannot be opened reads as empty, so a comparison with the expected
// bytes fails instead of crashing.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Temporary and partial files of the download, beside the destination.
QStringList leftovers(const QString &directory)
{
    // The names begin with a dot, so QDir::Hidden is needed to list them at all. The listing does
    // not go into subdirectories, and a directory that does not exist gives an empty list, which
    // suits downloads refused before any directory was created.
    return QDir(directory).entryList({QStringLiteral(".nimbrel-download-*"), QStringLiteral(".nimbrel-partial-*")},
                                     QDir::Files | QDir::Hidden);
}

} // namespace

// No state passes from one test to the next: init replaces both the server and the directory, and
// with them the faults, the recorded requests and the files.
class TestDownload : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeHub> m_hub;
    // QTemporaryDir deletes its directory when it is destroyed, so replacing the pointer in init
    // also removes the files of the test before.
    std::unique_ptr<QTemporaryDir> m_dir;

    QString dest(const QString &name) const { return m_dir->filePath(name); }

private Q_SLOTS:
    // Qt Test calls this before each test function and before each row of a data-driven one. The
    // model's 300000 bytes are the ones FakeHub::pattern(0, 300000, 7) gives, which is what the
    // tests compare the download with.
    void init()
    {
        m_hub = std::make_unique<FakeHub>();
        m_dir = std::make_unique<QTemporaryDir>();
        m_hub->addFile(QStringLiteral("/o/m/resolve/main/model.gguf"), 300000, 7);
    }

    // None of a, b and c exists beforehand, so the download has to create the whole path. Progress
    // must never step back and must finish on exactly 1.0.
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

    // With no expected size in the options, a destination that is not empty counts as finished.
    // Its content is deliberately not the model's, so an unwanted download would show in the bytes
    // as well as in the request count.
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
        // Zero requests: the decision is made from the disk, before the server is contacted.
        QCOMPARE(m_hub->requests().size(), 0);
    }

    void emptyFileIsReplaced()
    {
        // Opening for writing creates the empty file, and the temporary QFile closes it at the end
        // of the statement. A length of zero must not pass for a finished download as "already
        // here" does in the test above.
        QFile(dest(QStringLiteral("model.gguf"))).open(QIODevice::WriteOnly);
        QVERIFY(!fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")), dest(QStringLiteral("model.gguf"))).failure);
        QCOMPARE(contents(dest(QStringLiteral("model.gguf"))).size(), 300000);
    }

    // With no Content-Length the total is unknown and no real fraction can be computed, so each
    // report is 1.0. The body goes out in 300000 / 50000 = 6 chunks, but the test asks for just
    // two reports because chunks may arrive together.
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

    // The moved path has a fault and no file of its own, so the right bytes can come only from
    // following the redirect to model.gguf.
    void followsRedirects()
    {
        m_hub->setFault(QStringLiteral("/o/m/resolve/main/moved.gguf"), Fault{.redirectTo = "/o/m/resolve/main/model.gguf"});
        QVERIFY(!fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("moved.gguf")), dest(QStringLiteral("m.gguf"))).failure);
        QCOMPARE(contents(dest(QStringLiteral("m.gguf"))), FakeHub::pattern(0, 300000, 7));
    }

    void failures_data()
    {
        QTest::addColumn<Fault>("fault");
        // The number of requests the server must have seen for the path, where 0 means that the
        // row does not check it.
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("succeeds");
        // The exact text shown for the failure. An empty one is not compared.
        QTest::addColumn<QString>("message");
        // A refusal for good is not asked again.
        QTest::newRow("404, at once") << Fault{.status = 404} << 1 << false << "Fichier introuvable (404) : il a sans doute été retiré ou renommé sur le serveur.";
        QTest::newRow("401, at once") << Fault{.status = 401} << 1 << false
                             << "Accès refusé (401) : ce modèle est restreint et demande un compte Hugging Face.";
        // Unlike 404 and 401, this refusal may pass, so it is asked again until the three attempts
        // of quickRetries are used up.
        QTest::newRow("429") << Fault{.status = 429} << 3 << false
                             << "Limite de téléchargements atteinte (429). Réessayez dans quelques instants.";
        // Qt itself resends once a request whose connection closed early: no count here.
        QTest::newRow("cut mid-body every time, resumed") << Fault{.cutAfter = 100000} << 0 << true << "";
        // A body cut without a Content-Length cannot be told from a complete one, and Qt may or
        // may not report the close: no row for it.
        QTest::newRow("500 twice, then fine") << Fault{.status = 500, .times = 2} << 3 << true << "";
        // One closed connection means two requests, whether the second comes from Qt or from the
        // download's own retry. The row checks the recovery, not which of the two layers brought
        // it.
        QTest::newRow("connection closed, then fine") << Fault{.closeWithoutAnswer = true, .times = 1} << 2 << true << "";
    }

    // Takes one fault through a download and checks the request count, the outcome, the text and
    // the disk. In the row cut after 100000 bytes, resuming is what makes success possible: the
    // pieces start at 0, 100000 and 200000 and together make up 300000.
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
        // Where the server refused for good, directory x may not exist at all, and the listing is
        // then empty too.
        QVERIFY(leftovers(dest(QStringLiteral("x"))).isEmpty());
    }

    void failureKeepsAnOldDestination()
    {
        // An old complete-looking file is never there (it would be returned at once), but an
        // empty one is, and a failed attempt must not turn it into a partial file.
        QDir().mkpath(dest(QStringLiteral("x")));
        QFile(dest(QStringLiteral("x/model.gguf"))).open(QIODevice::WriteOnly);
        // Each attempt then starts again from byte 0 and is cut at 5000, so the 300000 bytes are
        // never reached and the download has to fail.
        m_hub->setHonoursRanges(false); // so that no attempt gets further than the one before
        m_hub->setFault(QStringLiteral("/o/m/resolve/main/model.gguf"), Fault{.cutAfter = 5000});
        QVERIFY(fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")), dest(QStringLiteral("x/model.gguf"))).failure);
        QCOMPARE(QFileInfo(dest(QStringLiteral("x/model.gguf"))).size(), 0);
    }

    // Port 1 of the loopback address normally has no listener, so the connection is refused
    // without any network access. The status stays 0 because no HTTP answer was received.
    void unreachableServerIsDescribedInFrench()
    {
        const Result result = fetch(QUrl(QStringLiteral("http://127.0.0.1:1/o/m/resolve/main/model.gguf")),
                                    dest(QStringLiteral("model.gguf")));
        QVERIFY(result.failure);
        QCOMPARE(result.failure->description, QStringLiteral("connexion refusée par le serveur."));
        QCOMPARE(result.failure->httpStatus, 0);
    }

    // A regular file stands where the path needs a directory, so file/sub cannot be created. The
    // file must still be a file afterwards: the download may not replace it to make room.
    void unwritableDestinationFails()
    {
        QFile blocker(dest(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")),
                                    dest(QStringLiteral("file/sub/model.gguf")));
        QVERIFY(result.failure);
        QVERIFY(result.failure->description.startsWith(QStringLiteral("Impossible de créer le dossier")));
        QVERIFY(QFileInfo(blocker.fileName()).isFile());
    }

    // The directories are created after the server has accepted the request, not before. Checking
    // the topmost one, new, shows that no level of the path was made.
    void refusedAnswerCreatesNoDirectory()
    {
        m_hub->setFault(QStringLiteral("/o/m/resolve/main/model.gguf"), Fault{.status = 404});
        QVERIFY(fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")),
                      dest(QStringLiteral("new/dir/model.gguf"))).failure);
        QVERIFY(!QFileInfo::exists(dest(QStringLiteral("new"))));
    }

    // A server that cuts the connection three times: each attempt asks for the rest only,
    // never again for bytes already kept. (Qt itself may send a cut request once more, with
    // the same range, before the attempt sees the cut; the bytes received in all are
    // measured by the download bench.)
    void resumesWhereTheCutLeftOff()
    {
        // The size is four times the cut plus 200000, so without repeats by Qt the requests start
        // at 0, 700000, 1400000 and 2100000.
        const qint64 size = 3000000;
        const qint64 cut = 700000;
        const QString path = QStringLiteral("/o/m/resolve/main/big.gguf");
        m_hub->addFile(path, size, 11);
        m_hub->setFault(path, Fault{.cutAfter = cut, .times = 3});
        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("big.gguf")), dest(QStringLiteral("big.gguf")));

        QVERIFY2(!result.failure, qPrintable(result.failure ? result.failure->description : QString()));
        QCOMPARE(contents(dest(QStringLiteral("big.gguf"))), FakeHub::pattern(0, size, 11));
        const QList<qint64> starts = rangeStarts(m_hub->requests());
        // Equal neighbours are accepted, since Qt may repeat a request with the same range. A
        // start lower than the one before would mean that bytes already kept were asked for again.
        QVERIFY(std::is_sorted(starts.begin(), starts.end()));
        QCOMPARE(starts.first(), 0);
        // A repeat by Qt can use up one of the three cuts, so the last start may be 1400000
        // instead of 2100000. The bound is the lower of the two.
        QVERIFY2(starts.last() >= 2 * cut, qPrintable(QString::number(starts.last())));
        QVERIFY(leftovers(m_dir->path()).isEmpty());
        QCOMPARE(result.progress.last(), 1.0);
    }

    // An attempt that gets no answer at all (the connection closed before a word, as when
    // refused) leaves the bytes kept and their validator alone: the next one resumes from
    // them, asking "If-Range" the same file.
    void anUnansweredRetryKeepsWhatWasFetched()
    {
        const qint64 size = 3000000;
        const qint64 cut = 700000;
        const QString path = QStringLiteral("/o/m/resolve/main/big.gguf");
        m_hub->addFile(path, size, 11);
        m_hub->setFault(path, Fault{.cutAfter = cut, .times = 1});
        int seen = 0;
        // This relies on the signal being emitted before the server chooses its answer: a fault
        // set when request 2 arrives already applies to request 2, and clearing it at request 5
        // lets that one through.
        connect(&m_hub->server(), &FakeHttpServer::requestReceived, this, [&](const HttpRequest &) {
            // Requests 2 to 4 are closed without an answer: at least one attempt ends with none
            // (Qt sends a request cut early once more by itself).
            if (++seen == 2)
                m_hub->setFault(path, Fault{.closeWithoutAnswer = true});
            else if (seen == 5)
                m_hub->clearFault(path);
        });
        // Six attempts, more than quickRetries allows, leave room for the cut and the unanswered
        // requests before the one that succeeds.
        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("big.gguf")),
                                    dest(QStringLiteral("big.gguf")), {6, std::chrono::milliseconds(20)});

        QVERIFY2(!result.failure, qPrintable(result.failure ? result.failure->description : QString()));
        QCOMPARE(contents(dest(QStringLiteral("big.gguf"))), FakeHub::pattern(0, size, 11));
        const HttpRequest last = m_hub->requests().last();
        QVERIFY2(rangeStarts({last}).first() >= cut, qPrintable(QString::fromLatin1(last.header("Range"))));
        // The server's validator is made of the file's pattern number and its size, here 11 and
        // 3000000. Finding it in the last request shows that the unanswered attempts did not erase
        // it.
        QCOMPARE(last.header("If-Range"), QByteArray("\"11-3000000\""));
    }

    // A download that gives up keeps its bytes and their validator under one name per file:
    // the next download of that file goes on from them.
    void aFailedDownloadGoesOnNextTime()
    {
        const qint64 size = 3000000;
        const qint64 cut = 700000;
        const QString path = QStringLiteral("/o/m/resolve/main/big.gguf");
        m_hub->addFile(path, size, 11);
        m_hub->setFault(path, Fault{.cutAfter = cut, .times = 1});
        int seen = 0;
        // The connection is kept so that it can be undone before the second download, which must
        // meet a healthy server.
        const QMetaObject::Connection outage = connect(&m_hub->server(), &FakeHttpServer::requestReceived, this, [&] {
            if (++seen == 2)
                m_hub->setFault(path, Fault{.status = 503});
        });
        const QString target = dest(QStringLiteral("big.gguf"));
        const QUrl url = m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("big.gguf"));
        QVERIFY(fetch(url, target, {1, std::chrono::milliseconds(20)}).failure);
        QVERIFY(!QFile::exists(target));
        const QString partial = DownloadManager::partialPath(target);
        // The partial file holds exactly the bytes sent before the cut. The body of the 503 answer
        // must not be appended to it.
        QCOMPARE(QFileInfo(partial).size(), cut);
        // The validator is stored beside the partial file, under the same name with .etag added,
        // quotes included, so it can be sent back unchanged in If-Range.
        QCOMPARE(contents(partial + ".etag"), QByteArray("\"11-3000000\""));

        // The slot acts on the second request it sees. If the first download had sent just one,
        // the slot would still be waiting and would turn the next download's request into a 503.
        disconnect(outage);
        m_hub->clearFault(path);
        // With the record emptied, the first request read below is the first of the second
        // download.
        m_hub->clearRequests();
        const Result again = fetch(url, target);
        QVERIFY(!again.failure);
        QCOMPARE(contents(target), FakeHub::pattern(0, size, 11));
        QCOMPARE(m_hub->requests().first().header("Range"), QByteArray("bytes=700000-"));
        QCOMPARE(m_hub->requests().first().header("If-Range"), QByteArray("\"11-3000000\""));
        QVERIFY(leftovers(m_dir->path()).isEmpty());
    }

    // Bytes kept from a file of another size than the one listed are never joined to the
    // new file: the download starts over.
    void aPartialOfAnotherVersionIsNotJoined()
    {
        // The server has 2000000 bytes, the partial file 700000 bytes of other content, and the
        // options will announce 3000000. No .etag file is written, so there is no validator to
        // reveal the change and the sizes must do it.
        const QString path = QStringLiteral("/o/m/resolve/main/new.gguf");
        m_hub->addFile(path, 2000000, 12);
        const QString target = dest(QStringLiteral("new.gguf"));
        QFile old(DownloadManager::partialPath(target));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(FakeHub::pattern(0, 700000, 11));
        old.close();
        DownloadManager::Options options = quickRetries;
        options.expectedSize = 3000000; // the listing of the old version
        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("new.gguf")), target, options);
        // Started over, and the whole new file is not the one listed either: refused, never mixed.
        QVERIFY(result.failure && result.failure->final);
        QCOMPARE(result.failure->description, DownloadManager::corruptFile());
        QVERIFY(!QFile::exists(target));
        QVERIFY(leftovers(m_dir->path()).isEmpty());
        // The first request tries to resume at 700000, and its answer does not fit the listed
        // size, so the kept bytes are dropped. The whole file is then fetched from 0, found wrong,
        // fetched once more from 0 and refused. The parentheses around the list keep the macro
        // from splitting it at its commas.
        QCOMPARE(rangeStarts(m_hub->requests()), (QList<qint64>{700000, 0, 0}));
    }

    // While nothing comes the pauses double, up to the longest, and each is announced.
    void retriesBackOff()
    {
        m_hub->setFault(QStringLiteral("/o/m/resolve/main/model.gguf"), Fault{.closeWithoutAnswer = true});
        DownloadManager::Options options{5, std::chrono::milliseconds(20)};
        options.longestRetryPause = std::chrono::milliseconds(80);
        QList<qint64> announced;
        // The callback receives the moment of the next attempt, not a duration, so the pause is
        // measured from the time of the call.
        options.reconnecting = [&](const QDateTime &next) { announced << QDateTime::currentDateTime().msecsTo(next); };
        QVERIFY(fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")), dest(QStringLiteral("m.gguf")), options)
                    .failure);
        QCOMPARE(announced.size(), 4);
        // Five attempts have four pauses between them. They double from 20 to 40 to 80, and the
        // fourth, which would be 160, is held at the longest pause of 80. The 5 ms of tolerance
        // below cover the time between setting the moment and reading the clock.
        const QList<qint64> expected{20, 40, 80, 80};
        for (int i = 0; i < 4; ++i)
            QVERIFY2(qAbs(announced[i] - expected[i]) <= 5, qPrintable(QString::number(announced[i])));
    }

    // The finished file is kept only when it is the one the Hub lists: its size and SHA-256.
    // A wrong one is fetched once more from the start, then refused; nothing is left behind.
    void finishedFileIsChecked_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<qint64>("listedSize");
        QTest::addColumn<bool>("rightChecksum");
        // As in failures_data, 0 leaves the count unchecked, which the rows with a cut need
        // because Qt may repeat a request by itself.
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("message");
        QTest::newRow("right size and checksum") << Fault{} << qint64(300000) << true << 1 << "";
        // The pieces start at 0, 100000 and 200000. The checksum must run over all three in order,
        // or the finished file would be refused.
        QTest::newRow("resumed twice, checksum over the kept bytes")
            << Fault{.cutAfter = 100000, .times = 2} << qint64(300000) << true << 0 << "";
        QTest::newRow("bytes differ from the checksum")
            << Fault{} << qint64(300000) << false << 2 << "Fichier corrompu : somme de contrôle différente";
        // The checksum is right and the listed size is one byte short, so the size alone causes
        // the refusal. The text is the same as for a wrong checksum.
        QTest::newRow("longer than listed") << Fault{} << qint64(299999) << true << 2 << "Fichier corrompu : somme de contrôle différente";
        // Without a length the end of the body looks like the end of the file: only the
        // listed size tells that it is short.
        QTest::newRow("short, without a length") << Fault{.omitContentLength = true, .cutAfter = 100000} << qint64(300000) << true
                                                 << 0 << "Téléchargement incomplet : 100000 octets reçus sur 300000.";
    }

    void finishedFileIsChecked()
    {
        QFETCH(Fault, fault);
        QFETCH(qint64, listedSize);
        QFETCH(bool, rightChecksum);
        QFETCH(int, requests);
        QFETCH(QString, message);
        const QString path = QStringLiteral("/o/m/resolve/main/model.gguf");
        // With ranges ignored, each attempt receives the same first 100000 bytes, which gives the
        // "100000 octets reçus sur 300000" of the last row. If ranges were honoured, the attempts
        // would add up to the whole file.
        m_hub->setHonoursRanges(!fault.omitContentLength); // the cut body is all the server has
        m_hub->setFault(path, fault);
        DownloadManager::Options options = quickRetries;
        options.expectedSize = listedSize;
        // Sixty-four letters have the length of a SHA-256 in hexadecimal, so the wrong value is
        // well formed and fails by comparison, not by its shape.
        options.expectedSha256 = rightChecksum ? m_hub->fileSha256(path) : QByteArray(64, 'a');
        const QString target = dest(QStringLiteral("model.gguf"));

        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")), target, options);

        if (requests > 0)
            QCOMPARE(m_hub->requestCount(path), requests);
        QCOMPARE(result.failure ? result.failure->description : QString(), message);
        if (message.isEmpty()) {
            QCOMPARE(contents(target), FakeHub::pattern(0, 300000, 7));
        } else {
            QVERIFY(!QFile::exists(target));
        }
        // Leftovers are checked for corrupt files alone. A download that failed for another reason
        // may keep its partial file for the next one, as aFailedDownloadGoesOnNextTime expects.
        if (result.failure && result.failure->corrupt)
            QVERIFY(leftovers(m_dir->path()).isEmpty());
    }

    // After a relaunch the bytes kept are hashed again before the rest is added.
    void checksumCoversBytesKeptFromAnEarlierLaunch()
    {
        // The 120000 bytes already on disk are not sent again, since the one request starts there.
        // A sum over the 180000 received bytes alone would not match, so success shows that the
        // kept ones were read back into it.
        const QString path = QStringLiteral("/o/m/resolve/main/model.gguf");
        const QString target = dest(QStringLiteral("model.gguf"));
        QFile kept(DownloadManager::partialPath(target));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write(FakeHub::pattern(0, 120000, 7));
        kept.close();
        DownloadManager::Options options = quickRetries;
        options.expectedSize = 300000;
        options.expectedSha256 = m_hub->fileSha256(path);
        QVERIFY(!fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")), target, options).failure);
        QCOMPARE(rangeStarts(m_hub->requests()), QList<qint64>{120000});
        QCOMPARE(contents(target), FakeHub::pattern(0, 300000, 7));
    }

    // A registered file of another size than the Hub lists (cut by a crash, say) is fetched again.
    void aFileOfTheWrongSizeIsReplaced()
    {
        // The 1000 bytes are a true beginning of the model, so only their number gives them away.
        // Without expectedSize such a file would be kept, as in existingCompleteFileIsKept.
        QFile existing(dest(QStringLiteral("model.gguf")));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write(FakeHub::pattern(0, 1000, 7));
        existing.close();
        DownloadManager::Options options = quickRetries;
        options.expectedSize = 300000;
        QVERIFY(!fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")), existing.fileName(), options).failure);
        QCOMPARE(contents(existing.fileName()), FakeHub::pattern(0, 300000, 7));
    }

    // The file changed on the server between two attempts: the new validator does not match the
    // one kept, the server sends the whole new file, and only its bytes make the result.
    void aFileReplacedBetweenAttemptsStartsOver()
    {
        const qint64 size = 3000000;
        const QString path = QStringLiteral("/o/m/resolve/main/big.gguf");
        m_hub->addFile(path, size, 11);
        m_hub->setFault(path, Fault{.cutAfter = 700000, .times = 1});
        connect(&m_hub->server(), &FakeHttpServer::requestReceived, this, [&](const HttpRequest &request) {
            // Replacing the file as the Range request arrives puts the change exactly between the
            // first bytes and the rest. The size stays the same: 700000 old bytes joined to
            // 2300000 new ones would pass the size check, so the validator has to catch it.
            if (request.hasHeader("Range")) // the resumption: the file has been replaced meanwhile
                m_hub->addFile(path, size, 12);
        });
        DownloadManager::Options options = quickRetries;
        options.expectedSize = size;
        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("big.gguf")), dest(QStringLiteral("big.gguf")), options);
        QVERIFY2(!result.failure, qPrintable(result.failure ? result.failure->description : QString()));
        QCOMPARE(contents(dest(QStringLiteral("big.gguf"))), FakeHub::pattern(0, size, 12));
        // The last request still carries the old validator, so the whole new file came as the
        // answer to that resumption, with no further request.
        QCOMPARE(m_hub->requests().last().header("If-Range"), QByteArray("\"11-3000000\""));
    }

    // The link goes down for a while after the first bytes: the attempts are refused, pause
    // after pause, and the download goes on from the bytes kept once the link is back.
    void anOutageOfSeveralAttemptsLosesNothing()
    {
        const qint64 size = 3000000;
        const QString path = QStringLiteral("/o/m/resolve/main/big.gguf");
        m_hub->addFile(path, size, 11);
        m_hub->setFault(path, Fault{.cutAfter = 700000, .times = 1, .refuseForMs = 600});
        // Zero attempts sets no limit of a few tries here: the download goes through at least five
        // pauses and still succeeds.
        DownloadManager::Options options{0, std::chrono::milliseconds(20)};
        options.longestRetryPause = std::chrono::milliseconds(40);
        options.expectedSize = size;
        options.expectedSha256 = m_hub->fileSha256(path);
        int pauses = 0;
        options.reconnecting = [&](const QDateTime &) { ++pauses; };
        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("big.gguf")), dest(QStringLiteral("big.gguf")), options);
        QVERIFY2(!result.failure, qPrintable(result.failure ? result.failure->description : QString()));
        // Pauses of at most 40 ms could fit about fifteen times into an outage of 600 ms. Five are
        // enough to prove several refused attempts without depending on the speed of the machine.
        QVERIFY2(pauses >= 5, qPrintable(QString::number(pauses)));
        QCOMPARE(contents(dest(QStringLiteral("big.gguf"))), FakeHub::pattern(0, size, 11));
        QVERIFY(rangeStarts(m_hub->requests()).last() >= 700000);
    }

    // The second answer is the whole file although the rest was asked for. The 100000 bytes kept
    // must be dropped first, or the result would have 400000 bytes.
    void restartsCleanlyWhenTheRangeIsIgnored()
    {
        m_hub->setHonoursRanges(false);
        m_hub->setFault(QStringLiteral("/o/m/resolve/main/model.gguf"), Fault{.cutAfter = 100000, .times = 1});
        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")), dest(QStringLiteral("m.gguf")));
        QVERIFY(!result.failure);
        QCOMPARE(contents(dest(QStringLiteral("m.gguf"))), FakeHub::pattern(0, 300000, 7));
        // Proves that the download did ask to resume, so the right content comes from handling the
        // ignored range and not from a plain second request.
        QVERIFY(m_hub->requests().last().hasHeader("Range"));
    }

    void stalledTransferFailsAndCountsAsAnAttempt()
    {
        // Asked, and never a byte of answer.
        FakeHttpServer silent;
        // The handler returns without using the responder, so the connection stays open with
        // nothing sent. The stall timeout is then what ends each attempt.
        silent.route("GET", QStringLiteral("/silent"), [](const HttpRequest &, HttpResponder *) {});
        DownloadManager::Options options = quickRetries;
        options.attempts = 2;
        options.stallTimeout = std::chrono::milliseconds(300);
        const Result result = fetch(silent.url(QStringLiteral("/silent")), dest(QStringLiteral("m.gguf")), options);
        QVERIFY(result.failure);
        QCOMPARE(result.failure->description, QStringLiteral("le serveur ne répond pas (délai dépassé)."));
        // Two attempts were allowed and two requests arrived, so a stall is retried and counted
        // like any other failed attempt.
        QCOMPARE(silent.requestCount(QStringLiteral("/silent")), 2);
        QVERIFY(leftovers(m_dir->path()).isEmpty());
    }

    void cancelStopsAndLeavesNothing()
    {
        // At 5000 bytes every 20 ms the body needs 60 chunks, over a second, so the cancellation
        // arrives while the transfer is still running.
        m_hub->setFault(QStringLiteral("/o/m/resolve/main/model.gguf"), Fault{.chunkSize = 5000, .chunkDelayMs = 20});
        DownloadManager::Options options = quickRetries;
        options.cancellation = std::make_shared<DownloadCancellation>();
        // The lambda holds its own shared pointer to the cancellation, the same object the options
        // carry, so it stays valid when fetch copies the options. Waiting for a count above zero
        // makes sure that some bytes had been received and must be cleaned up.
        options.bytes = [cancellation = options.cancellation](qint64 received, qint64) {
            if (received > 0)
                cancellation->cancel();
        };
        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("model.gguf")), dest(QStringLiteral("m.gguf")), options);
        QVERIFY(result.failure && result.failure->cancelled);
        // A cancelled download is not retried, and unlike a failed one it does not keep its
        // partial file.
        QCOMPARE(m_hub->requests().size(), 1);
        QVERIFY(!QFile::exists(dest(QStringLiteral("m.gguf"))));
        QVERIFY(leftovers(m_dir->path()).isEmpty());
    }

    void notEnoughSpaceIsRefusedAtOnce_data()
    {
        QTest::addColumn<bool>("sizeKnownBeforehand");
        QTest::addColumn<int>("requests");
        // The size is known from the options, so the refusal comes before any request. In the next
        // row it is learnt from the answer's headers, which takes one.
        QTest::newRow("size listed by the Hub") << true << 0;
        QTest::newRow("size from Content-Length") << false << 1;
    }

    void notEnoughSpaceIsRefusedAtOnce()
    {
        QFETCH(bool, sizeKnownBeforehand);
        QFETCH(int, requests);
        // 1000 to the fifth power, which the message writes as "1 Po" because it counts in decimal
        // units. The LL suffix makes the multiplication 64-bit, where the value fits easily.
        const qint64 petabyte = 1000LL * 1000 * 1000 * 1000 * 1000;
        m_hub->addFile(QStringLiteral("/o/m/resolve/main/huge.gguf"), petabyte);
        DownloadManager::Options options = quickRetries;
        if (sizeKnownBeforehand)
            options.expectedSize = petabyte;
        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("huge.gguf")),
                                    dest(QStringLiteral("new/huge.gguf")), options);
        QVERIFY(result.failure && result.failure->final);
        // Only the beginning is compared, since the space left depends on the machine.
        QVERIFY2(result.failure->description.startsWith(QStringLiteral("Espace disque insuffisant : il faut 1 Po et il ne reste que ")),
                 qPrintable(result.failure->description));
        QCOMPARE(m_hub->requests().size(), requests);
        QVERIFY(!QFileInfo::exists(dest(QStringLiteral("new"))));
    }

    // A really full file system: a 1 MB tmpfs, which needs the right to mount one.
    void fullDiskIsNamed()
    {
        const QString mountPoint = dest(QStringLiteral("small"));
        QDir().mkpath(mountPoint);
        // execute returns a non-zero value both when mount refuses and when it cannot be started,
        // and either way the test is skipped.
        if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                         QStringLiteral("size=1m"), QStringLiteral("tmpfs"), mountPoint}) != 0)
            QSKIP("no right to mount a small file system here");
        // A failed check returns from the function at once, so the unmounting is left to a guard.
        // It has to happen before the temporary directory that contains the mount point is
        // deleted.
        auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {mountPoint}); });
        m_hub->addFile(QStringLiteral("/o/m/resolve/main/big.gguf"), 3000000);
        // Without a length, and with no expected size, the space cannot be checked beforehand. The
        // 3000000 bytes then overflow the 1 MB file system during writing, which is the error to
        // be named.
        m_hub->setFault(QStringLiteral("/o/m/resolve/main/big.gguf"), Fault{.omitContentLength = true});
        const Result result = fetch(m_hub->fileUrl(QStringLiteral("o/m"), QStringLiteral("big.gguf")), mountPoint + QStringLiteral("/big.gguf"));
        QVERIFY(result.failure);
        QCOMPARE(result.failure->description, QStringLiteral("Impossible d'écrire big.gguf : espace disque insuffisant."));
        // One request: a full disk is not something another attempt could cure, so there is none.
        QCOMPARE(m_hub->requests().size(), 1);
        QVERIFY(leftovers(mountPoint).isEmpty());
    }

    void honoursTheSystemProxy()
    {
        FakeHttpServer proxy;
        proxy.route("", QRegularExpression(QStringLiteral(".*")), [](const HttpRequest &, HttpResponder *responder) {
            responder->send(200, "through the proxy");
        });
        qputenv("http_proxy", proxy.baseUrl().toString().toUtf8());
        auto restore = qScopeGuard([] { qunsetenv("http_proxy"); });
        // Names under .invalid are reserved and never resolve, so the download can succeed only
        // through the proxy named in the environment.
        const Result result = fetch(QUrl(QStringLiteral("http://hub.example.invalid/o/m/resolve/main/model.gguf")),
                                    dest(QStringLiteral("m.gguf")));
        QVERIFY(!result.failure);
        QCOMPARE(proxy.requests().size(), 1);
        // A proxy receives the full URL as the request target, where an ordinary server would see
        // the path alone.
        QCOMPARE(proxy.requests().first().target, QByteArray("http://hub.example.invalid/o/m/resolve/main/model.gguf"));
        QCOMPARE(contents(dest(QStringLiteral("m.gguf"))), QByteArray("through the proxy"));
    }

    void leftoversAreSweptAndNothingElse()
    {
        const QString root = dest(QStringLiteral("Models"));
        const QString outside = dest(QStringLiteral("outside"));
        // Files of each swept kind, at three depths below the root. The .etag file beside the old
        // partial one counts as a file of its own.
        const QStringList swept{root + QStringLiteral("/.nimbrel-download-A"), root + QStringLiteral("/a__b/.nimbrel-download-B"),
                                root + QStringLiteral("/a__b/sub/.nimbrel-download-C"),
                                root + QStringLiteral("/a__b/.nimbrel-partial-old"), root + QStringLiteral("/a__b/.nimbrel-partial-old.etag")};
        // Each of these lacks one condition: an ordinary model, a name without the leading dot, a
        // file outside the root, and a partial download with its validator that is still recent.
        const QStringList kept{root + QStringLiteral("/a__b/model.gguf"), root + QStringLiteral("/a__b/nimbrel-download-D"),
                               outside + QStringLiteral("/.nimbrel-download-E"), root + QStringLiteral("/a__b/.nimbrel-partial-recent"),
                               root + QStringLiteral("/a__b/.nimbrel-partial-recent.etag")};
        // The same moment dates the files and is passed to the sweep, so the ages are exact: 8
        // days for the old partial files, 6 for all the others. The .nimbrel-download- files go at
        // 6 days, so the week of grace does not apply to them.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const QString &path : swept + kept) {
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Partial downloads are kept a week.
            const QDateTime written = path.contains(QStringLiteral("partial-old")) ? now.addDays(-8) : now.addDays(-6);
            // setFileTime needs the file to be open. Nothing is written to it, so closing it does
            // not renew the time just set.
            QVERIFY(file.setFileTime(written, QFileDevice::FileModificationTime));
        }
        // The link makes the outside directory reachable from the root. The sweep must not follow
        // it, or the file ending in E would be deleted.
        QVERIFY(QFile::link(outside, root + QStringLiteral("/link")));
        QCOMPARE(DownloadManager::sweepLeftovers(root, now), 5);
        for (const QString &path : swept)
            QVERIFY2(!QFile::exists(path), qPrintable(path));
        for (const QString &path : kept)
            QVERIFY2(QFile::exists(path), qPrintable(path));
    }
};

// The class is declared in a .cpp file, so the code moc generates for it has to be included here,
// after the declaration.
NIMBREL_TEST_GUILESS_MAIN(TestDownload)
#include "tst_download.moc"
