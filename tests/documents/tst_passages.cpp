// Passages, French full-text search and the folders' index: what a question finds, and that an
// index killed in the middle of its work is whole when it is opened again.
#include "TestMain.h"

#include "documents/DocumentLibrary.h"
#include "documents/DocumentPrompt.h"
#include "documents/FrenchTerms.h"
#include "documents/Passage.h"
#include "documents/PassageIndex.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

DocumentText pages(const QStringList &texts)
{
    DocumentText document;
    document.format = DocumentText::Format::Pdf;
    document.pageCount = int(texts.size());
    for (int i = 0; i < texts.size(); ++i)
        document.sections << DocumentSection{i + 1, {}, texts[i]};
    return document;
}

QStringList paths(const QList<PassageHit> &hits)
{
    QStringList list;
    for (const PassageHit &hit : hits)
        list << QFileInfo(hit.path).fileName() + QLatin1Char('#') + QString::number(hit.passage.page);
    return list;
}

bool waitIdle(DocumentLibrary &library, int timeout = 20000)
{
    return QTest::qWaitFor([&] { return library.isIdle(); }, timeout);
}

} // namespace

class PassagesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void frenchTerms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("terms");
        QTest::newRow("case and accents") << "Élève ÉCOLE été" << QStringList{"eleve", "ecole", "ete"};
        QTest::newRow("elisions, straight and curly") << "l'école d’été qu'aujourd'hui"
                                                      << QStringList{"ecole", "ete", "aujourd", "hui"};
        QTest::newRow("ligatures") << "Cœur, ŒUVRE, ex æquo" << QStringList{"coeur", "oeuvre", "ex", "aequo"};
        QTest::newRow("plurals") << "serveurs travaux classe" << QStringList{"serveur", "travau", "classe"};
        QTest::newRow("function words") << "le chat et la souris de la maison"
                                        << QStringList{"chat", "souri", "maison"};
        QTest::newRow("digits stay") << "RFC 2616, section 14.35" << QStringList{"rfc", "2616", "section", "14", "35"};
        QTest::newRow("no word") << "' — ; … ?" << QStringList{};
    }
    void frenchTerms()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, terms);
        QCOMPARE(FrenchTerms::terms(text), terms);
    }

    // Nothing a user types can change the query's syntax: every term is quoted, and terms hold
    // letters and digits only.
    void matchQueryIsQuotedTerms()
    {
        QCOMPARE(FrenchTerms::matchQuery("Où sont \"les\" NEAR(clés)* OR serveur-web ?"),
                 QStringLiteral("\"near\" OR \"cle\" OR \"or\" OR \"serveur\" OR \"web\""));
        QCOMPARE(FrenchTerms::matchQuery("? !"), QString());
    }

    void splitFollowsStructure()
    {
        // Pages never share a passage; short paragraphs are packed; a long one is cut at a
        // sentence's end.
        const QString sentence = QStringLiteral("Une phrase assez longue pour remplir la page. ");
        const QString longParagraph = sentence.repeated(40).trimmed();
        const DocumentText document = pages({"Premier.\n\nDeuxième.", longParagraph, "Fin."});
        const QList<Passage> passages = PassageSplitter::split(document, 400);
        QCOMPARE(passages.first(), (Passage{1, {}, "Premier.\n\nDeuxième."}));
        QCOMPARE(passages.last(), (Passage{3, {}, "Fin."}));
        for (const Passage &passage : passages) {
            QVERIFY2(passage.text.size() <= 400, qPrintable(QString::number(passage.text.size())));
            if (passage.page == 2)
                QVERIFY(passage.text.endsWith(QLatin1Char('.')));
        }
        // Cut at sentence ends, the long paragraph takes only as many passages as it needs.
        const auto secondPage = std::count_if(passages.begin(), passages.end(), [](const Passage &p) { return p.page == 2; });
        QVERIFY(secondPage >= (longParagraph.size() + 399) / 400);
        QVERIFY(secondPage <= (longParagraph.size() + 199) / 200);
    }

    void splitRepeatsTableHeader()
    {
        DocumentText table;
        table.format = DocumentText::Format::Csv;
        QString text = QStringLiteral("ville;habitants\n");
        for (int i = 0; i < 100; ++i)
            text += QStringLiteral("Ville%1;%2\n").arg(i).arg(i * 1000);
        table.sections << DocumentSection{0, {}, text};
        const QList<Passage> passages = PassageSplitter::split(table, 200);
        QVERIFY(passages.size() > 3);
        for (const Passage &passage : passages)
            QVERIFY2(passage.text.startsWith(QLatin1String("ville;habitants\n")), qPrintable(passage.text));
    }

    // BM25 over folded French: the page about the topic comes first, whatever the accents,
    // case, elisions and plurals of the question.
    void searchRanksTheRightPage()
    {
        std::unique_ptr<PassageIndex> index = PassageIndex::open(QStringLiteral(":memory:"));
        QVERIFY(index);
        const qint64 folder = index->addFolder("/docs");
        index->replaceFile(folder, IndexedFile{.path = "/docs/guide.pdf"},
                           PassageSplitter::split(pages({
                               "Introduction générale au système et à ses usages.",
                               "Le pare-feu filtre les paquets réseau : les règles du pare-feu se règlent avec nftables.",
                               "Les sauvegardes quotidiennes protègent les données de l'entreprise.",
                               "Le réseau de l'école relie les salles ; les paquets circulent.",
                           })));
        index->replaceFile(folder, IndexedFile{.path = "/docs/autre.pdf"},
                           PassageSplitter::split(pages({"Recette de la tarte aux pommes."})));
        QCOMPARE(paths(index->search("Comment régler LES RÈGLES du pare‑feu ?", folder, 3)).first(), "guide.pdf#2");
        QCOMPARE(paths(index->search("sauvegarde des donnees", folder, 3)).first(), "guide.pdf#3");
        QCOMPARE(paths(index->search("l’ecole", folder, 3)), QStringList{"guide.pdf#4"});
        QCOMPARE(index->search("ornithorynque", folder, 3), QList<PassageHit>());
        QCOMPARE(index->search("le la les", folder, 3), QList<PassageHit>());
        // The file's name counts as a title.
        QCOMPARE(paths(index->search("autre", folder, 3)), QStringList{"autre.pdf#1"});
    }

    void replacingAndRemovingLeaveNoStalePassage()
    {
        std::unique_ptr<PassageIndex> index = PassageIndex::open(QStringLiteral(":memory:"));
        const qint64 folder = index->addFolder("/d");
        const qint64 other = index->addFolder("/e");
        index->replaceFile(folder, IndexedFile{.path = "/d/a.txt"}, {Passage{0, {}, "ancien contenu girafe"}});
        index->replaceFile(folder, IndexedFile{.path = "/d/a.txt"}, {Passage{0, {}, "nouveau contenu zèbre"}});
        index->replaceFile(other, IndexedFile{.path = "/e/b.txt"}, {Passage{0, {}, "zèbre ailleurs"}});
        QCOMPARE(index->search("girafe", 0, 5).size(), 0);
        QCOMPARE(index->search("zebre", folder, 5).size(), 1);
        QCOMPARE(index->search("zebre", 0, 5).size(), 2);
        index->removeFile(folder, "/d/a.txt");
        QCOMPARE(index->search("zebre", 0, 5).size(), 1);
        index->removeFolder(other);
        QCOMPARE(index->search("zebre", 0, 5).size(), 0);
        QCOMPARE(index->folders().size(), 1);
    }

    void choosingKeepsTheBudgetAndReadingOrder()
    {
        const auto hit = [](qint64 id, const QString &path, int page, int length) {
            return PassageHit{id, path, Passage{page, {}, QString(length, QLatin1Char('x'))}, 0};
        };
        // Ranked: b#9, a#5, a#2 (too long), a#1.
        const QList<PassageHit> ranked{hit(9, "/b", 9, 100), hit(5, "/a", 5, 100), hit(2, "/a", 2, 1000), hit(1, "/a", 1, 100)};
        const QList<PassageHit> chosen = DocumentPrompt::choose(ranked, 400);
        QCOMPARE(paths(chosen), (QStringList{"a#1", "a#5", "b#9"}));
        QCOMPARE(ChatSource::line(DocumentPrompt::sources(chosen)), QStringLiteral("Sources : a p. 1, p. 5 ; b p. 9"));
    }

    // A process killed while it writes files into the index: opened again, the index is
    // sound, and every file is there with all its passages or not at all.
    void killedWriterLeavesWholeFiles()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("index.sqlite");
        {
            std::unique_ptr<PassageIndex> index = PassageIndex::open(path);
            QVERIFY(index);
            index->addFolder("/docs");
        }
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            std::unique_ptr<PassageIndex> index = PassageIndex::open(path);
            QList<Passage> passages;
            for (int i = 0; i < 200; ++i)
                passages << Passage{i + 1, {}, QStringLiteral("page %1 du document, texte de remplissage").arg(i)};
            for (int file = 0;; ++file)
                index->replaceFile(1, IndexedFile{.path = QStringLiteral("/docs/%1.pdf").arg(file)}, passages);
        }
        // Let it commit a few files, then kill it in the middle of one.
        QTest::qWait(700);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        std::unique_ptr<PassageIndex> index = PassageIndex::open(path);
        QVERIFY(index);
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        sqlite3_stmt *check = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
        QCOMPARE(sqlite3_step(check), SQLITE_ROW);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(check, 0))), QByteArray("ok"));
        sqlite3_finalize(check);
        sqlite3_close(db);
        const QList<IndexedFile> files = index->files(1);
        QVERIFY2(!files.isEmpty(), "the writer committed nothing in 0.7 s");
        for (const IndexedFile &file : files)
            QCOMPARE(file.passages, 200);
        QCOMPARE(index->search("remplissage", 1, 100000).size(), files.size() * 200);
    }

    // Pausing stops between two files and says how far it went; resuming goes on from there.
    void pauseAndResumeMidway()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("Lot");
        for (int i = 0; i < 40; ++i)
            writeFile(root + QStringLiteral("/note-%1.txt").arg(i, 2, 10, QLatin1Char('0')),
                      QStringLiteral("Note numéro %1 sur le castor.\n").arg(i).toUtf8());
        DocumentLibrary library(dir.filePath("index.sqlite"));
        library.start();
        library.addFolder(root);
        QVERIFY(QTest::qWaitFor([&] { return !library.folders().isEmpty() && library.folders().first().done >= 2; }, 20000));
        const qint64 id = library.folders().first().indexed.id;
        library.setPaused(id, true);
        QVERIFY(waitIdle(library));
        const DocumentFolder paused = library.folders().first();
        QVERIFY2(paused.indexed.files < 40, qPrintable(QString::number(paused.indexed.files)));
        QCOMPARE(paused.total, 40);
        QVERIFY(paused.statusLine().startsWith(QStringLiteral("En pause : ")));
        library.setPaused(id, false);
        QVERIFY(QTest::qWaitFor([&] { return library.isIdle() && library.folders().first().indexed.files == 40; }, 30000));
        QCOMPARE(library.folders().first().statusLine(), QStringLiteral("40 fichiers · 40 passages"));
    }

    // The library on a real folder: new, changed and removed files, unreadable ones with
    // their reason, pause, and a second library on the same index going on from there.
    void libraryFollowsTheFolder()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("Notes");
        writeFile(root + "/recettes.md", "# Desserts\n\nLa tarte tatin se cuit renversée.\n");
        writeFile(root + "/sous/dossier/réunion.txt", "Compte rendu : le budget du projet Hibou est validé.\n");
        writeFile(root + "/.cache/cache.txt", "fichier caché hibou\n");
        writeFile(root + "/photo.png", "\x89PNG\r\n\x1a\n");
        writeFile(root + "/vide.pdf", "%PDF-1.4 pas vraiment un PDF");
        const QString indexPath = dir.filePath("index.sqlite");
        {
            DocumentLibrary library(indexPath);
            QVERIFY(library.failure().isEmpty());
            library.start();
            library.addFolder(root);
            QVERIFY(QTest::qWaitFor([&] { return library.folders().size() == 1; }, 5000));
            QVERIFY(waitIdle(library));
            const DocumentFolder folder = library.folders().first();
            QCOMPARE(folder.indexed.files, 3); // the PNG and the hidden folder are left out
            QCOMPARE(folder.indexed.problems, 1);
            QCOMPARE(folder.statusLine(), QStringLiteral("3 fichiers · 2 passages · 1 illisible"));
            QList<IndexedFile> problems = QCoro::waitFor(library.problems(folder.indexed.id));
            QCOMPARE(problems.size(), 1);
            QVERIFY(problems.first().path.endsWith("vide.pdf"));
            QVERIFY(!problems.first().problem.isEmpty());
            QList<PassageHit> hits = QCoro::waitFor(library.search("projet hibou", folder.indexed.id, 5));
            QCOMPARE(paths(hits), QStringList{"réunion.txt#0"});

            // Changed, removed and new files are seen after a change on disk.
            writeFile(root + "/sous/dossier/réunion.txt", "Compte rendu : le projet Chouette remplace Hibou.\n");
            QFile::remove(root + "/recettes.md");
            writeFile(root + "/nouveau.txt", "Nouvelle note sur la tarte aux prunes.\n");
            library.rescan();
            QVERIFY(waitIdle(library));
            QCOMPARE(paths(QCoro::waitFor(library.search("chouette", folder.indexed.id, 5))), QStringList{"réunion.txt#0"});
            QCOMPARE(paths(QCoro::waitFor(library.search("tatin", folder.indexed.id, 5))), QStringList{});
            QCOMPARE(paths(QCoro::waitFor(library.search("prunes", folder.indexed.id, 5))), QStringList{"nouveau.txt#0"});

            library.setPaused(folder.indexed.id, true);
        }
        // A new session on the same index: the folder, its pause and its passages are there.
        DocumentLibrary again(indexPath);
        again.start();
        QVERIFY(QTest::qWaitFor([&] { return again.folders().size() == 1; }, 5000));
        QVERIFY(again.folders().first().indexed.paused);
        QCOMPARE(again.folders().first().statusLine(), QStringLiteral("3 fichiers · 2 passages · 1 illisible · en pause"));
        const qint64 id = again.folders().first().indexed.id;
        QCOMPARE(QCoro::waitFor(again.search("chouette", id, 5)).size(), 1);
        // Removing the folder removes its index, not its files.
        again.removeFolder(id);
        QVERIFY(again.folders().isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return QCoro::waitFor(again.search("chouette", 0, 5)).isEmpty(); }, 5000));
        QVERIFY(QFile::exists(root + "/nouveau.txt"));
    }
};

NIMBREL_TEST_GUILESS_MAIN(PassagesTest)
#include "tst_passages.moc"
