/*
 * Checks the core helpers against fixed expectations: an incremental SHA-256, the support
 * directory layout, French size and HTTP error texts, date conversion and relative path screening.
 * Qt Test runs the private slots as tests, and a slot whose name ends in _data fills the table
 * that its namesake reads row by row through QFETCH. The path tests share real directories on
 * disk, so they rely on init() running before each of them.
 */
#include "TestMain.h"

#include "core/AppError.h"
#include "core/AppPaths.h"
#include "core/FileFormat.h"
#include "core/ReferenceDate.h"
#include "core/SafePath.h"
#include "core/Sha256.h"

#include <QCryptographicHash>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimeZone>

class TestCore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Fed in pieces, read in the middle: the same digest as Qt's own, whole.
    void sha256MatchesAWholeHash_data()
    {
        QTest::addColumn<QByteArrayList>("pieces");
        QTest::newRow("nothing") << QByteArrayList{};
        QTest::newRow("abc") << QByteArrayList{"a", "bc"};
        // The lengths avoid SHA-256's 64-byte blocks: the first piece ends 21 bytes into a block,
        // and the total of 1033334 bytes leaves 54 for the last one. The zero byte would expose
        // code that treats input as a C string.
        QTest::newRow("a megabyte in uneven pieces") << QByteArrayList{QByteArray(333333, 'x'), QByteArray(1, '\0'), QByteArray(700000, 'y')};
    }

    void sha256MatchesAWholeHash()
    {
        QFETCH(QByteArrayList, pieces);
        Sha256 hash;
        // Leaves pending input behind, so that reset() has something to discard; if any survived,
        // even the "nothing" row would fail.
        hash.add("thrown away");
        hash.reset();
        for (const QByteArray &piece : pieces) {
            hash.add(piece);
            // The expected value hashes every piece up to the current one. indexOf finds the first
            // equal piece, so the pieces in a row must differ: with a repeat, the prefix would be
            // too short. Going on to add after hex() shows that reading doesn't end the hash.
            QCOMPARE(hash.hex(), QCryptographicHash::hash(pieces.mid(0, pieces.indexOf(piece) + 1).join(), QCryptographicHash::Sha256).toHex());
        }
        // For the "nothing" row the loop never runs, and this is its only check.
        QCOMPARE(hash.hex(), QCryptographicHash::hash(pieces.join(), QCryptographicHash::Sha256).toHex());
    }

    // Qt Test calls this before each test function and each data row, not as a test itself.
    void init() { TestSupport::clearSupportDirectory(); }

    void locationsLieUnderTheSupportDirectory()
    {
        const QString expected = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Nimbrel");
        QCOMPARE(AppPaths::support(), expected);
        QCOMPARE(AppPaths::modelsDir(), expected + QStringLiteral("/Models"));
        QCOMPARE(AppPaths::engineDir(), expected + QStringLiteral("/Engine"));
        QCOMPARE(AppPaths::registryURL(), expected + QStringLiteral("/models.json"));
        QCOMPARE(AppPaths::skillsURL(), expected + QStringLiteral("/skills.json"));
        QCOMPARE(AppPaths::agentsURL(), expected + QStringLiteral("/agents.json"));
        QCOMPARE(AppPaths::serverLogURL(), expected + QStringLiteral("/server.log"));
        // Computing a location never touches the disk.
        QVERIFY(!QFileInfo::exists(expected));
    }

    void ensureCreatesTheDirectoriesAndIsIdempotent()
    {
        AppPaths::ensure();
        // The second call meets directories that already exist.
        AppPaths::ensure();
        for (const QString &dir : {AppPaths::support(), AppPaths::modelsDir(), AppPaths::engineDir()})
            QVERIFY2(QFileInfo(dir).isDir(), qPrintable(dir));
    }

    void ensureWithAFileNamedModelsKeepsItAndCreatesEngine()
    {
        // QFile creates the file but not its parent directories, so the support directory must
        // come first.
        QDir().mkpath(AppPaths::support());
        QFile blocker(AppPaths::modelsDir());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.write("not a directory");
        blocker.close();

        AppPaths::ensure();

        QVERIFY(QFileInfo(AppPaths::modelsDir()).isFile());
        // The text written is 15 bytes long; the file is closed, so the size comes from the disk.
        QCOMPARE(blocker.size(), qint64(15));
        QVERIFY(QFileInfo(AppPaths::engineDir()).isDir());
    }

    void bytes_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 octet";
        QTest::newRow("one") << qint64(1) << "1 octet";
        QTest::newRow("999") << qint64(999) << "999 octets";
        QTest::newRow("1000") << qint64(1000) << "1 ko";
        QTest::newRow("15320") << qint64(15320) << "15,3 ko";
        QTest::newRow("1.5 MB") << qint64(1500000) << "1,5 Mo";
        // 999999 is 999.999 ko, which at three significant digits would become 1000 ko, so the
        // unit must be chosen with rounding in mind.
        QTest::newRow("rounds into next unit") << qint64(999999) << "1 Mo";
        QTest::newRow("three digits") << qint64(123456789) << "123 Mo";
        QTest::newRow("4.92 GB") << qint64(4920000000) << "4,92 Go";
        // Units step by 1000 and three significant digits are kept: 4.926 rounds to 4,93.
        QTest::newRow("4.926 GB") << qint64(4926000000) << "4,93 Go";
        QTest::newRow("terabytes") << qint64(2500000000000) << "2,5 To";
    }

    void bytes()
    {
        QFETCH(qint64, count);
        QFETCH(QString, text);
        QCOMPARE(FileFormat::bytes(count), text);
    }

    void appErrorDescriptions_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("401") << 401 << "Accès refusé (401) : ce modèle est restreint et demande un compte Hugging Face.";
        QTest::newRow("429") << 429 << "Limite de téléchargements atteinte (429). Réessayez dans quelques instants.";
        QTest::newRow("403") << 403 << "Accès refusé (403) : le serveur refuse l'accès à ce fichier.";
        QTest::newRow("404") << 404 << "Fichier introuvable (404) : il a sans doute été retiré ou renommé sur le serveur.";
        QTest::newRow("500") << 500 << "Le serveur est en difficulté (500). Réessayez dans quelques minutes.";
        QTest::newRow("503") << 503 << "Le serveur est en difficulté (503). Réessayez dans quelques minutes.";
        // A status without wording of its own gets the generic text with its number.
        QTest::newRow("418") << 418 << "Réponse inattendue du serveur (418).";
    }

    void appErrorDescriptions()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        QCOMPARE(AppError::httpStatus(status).description(), text);
    }

    void referenceDateRoundTrips()
    {
        const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
        QCOMPARE(ReferenceDate::secondsSince(epoch), 0.0);
        QCOMPARE(ReferenceDate::secondsSince(epoch.addSecs(86400)), 86400.0);
        const QDateTime withFraction = epoch.addMSecs(786000123456LL);
        // QCOMPARE on doubles allows a relative difference of about 1e-12, here under a
        // millisecond.
        QCOMPARE(ReferenceDate::secondsSince(withFraction), 786000123.456);
        QCOMPARE(ReferenceDate::fromSeconds(786000123.456), withFraction);
        // Times before the epoch are negative: -1.5 is 23:59:58.500 on 31 December 2000.
        QCOMPARE(ReferenceDate::fromSeconds(-1.5), epoch.addMSecs(-1500));
    }

    void safeRelativePaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");
        QTest::newRow("repository id") << "Qwen/Qwen2.5-0.5B-Instruct-GGUF" << true;
        QTest::newRow("three segments") << "a/b/c" << true;
        QTest::newRow("file in sub-folder") << "Q4/model-Q4_K_M.gguf" << true;
        // Two dots are refused only as a whole segment, not within a name.
        QTest::newRow("dots inside a name") << "model..v2.gguf" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("parent") << ".." << false;
        QTest::newRow("parent segment") << "a/../../b" << false;
        QTest::newRow("current dir") << "." << false;
        QTest::newRow("empty segment") << "a//b" << false;
        QTest::newRow("trailing slash") << "a/" << false;
        // The string is a\..\b, which holds no forward slash, so splitting on that alone would see
        // a single harmless-looking name.
        QTest::newRow("backslash") << "a\\..\\b" << false;
        // Joined from parts because a plain literal would be cut at the NUL when converted to
        // QString.
        QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << false;
        QTest::newRow("home") << "~/x" << false;
    }

    void safeRelativePaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, safe);
        QCOMPARE(SafePath::isSafeRelativePath(path), safe);
    }
};

// The moc output has to be included after the class, since a Q_OBJECT class defined in a .cpp has
// no header for moc to process.
NIMBREL_TEST_GUILESS_MAIN(TestCore)
#include "tst_core.moc"
