// Passages, French full-text search and the folders' index: what a question finds, and that an
// index killed in the middle of its work is whole when it is opened again.
#include "TestMain.h"

#include "documents/DocumentLibrary.h"
#include "documents/DocumentPrompt.h"
#include "documents/EmbeddingEngine.h"
#include "documents/FrenchTerms.h"
#include "documents/HybridRanking.h"
#include "documents/Passage.h"
#include "documents/PassageIndex.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cmath>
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

QList<qint64> ids(const QList<PassageHit> &hits)
{
    QList<qint64> list;
    for (const PassageHit &hit : hits)
        list << hit.id;
    return list;
}

// Hits that only carry their ids, in ranking order.
QList<PassageHit> ranking(const QList<qint64> &ids)
{
    QList<PassageHit> hits;
    for (qint64 id : ids)
        hits << PassageHit{id, QStringLiteral("/p%1").arg(id), Passage{}, 0};
    return hits;
}

QList<float> unit(QList<float> vector)
{
    float norm = 0;
    for (float v : vector)
        norm += v * v;
    for (float &v : vector)
        v /= std::sqrt(norm);
    return vector;
}

// An embedding model for the stand-in server: a file at its place in the models' directory
// (the stand-in only checks that it is there).
LocalModel fakeEmbeddingModel()
{
    LocalModel model;
    model.id = QStringLiteral("local/fake-embedding");
    model.displayName = QStringLiteral("fake-embedding");
    model.fileName = QStringLiteral("fake-embedding.gguf");
    QDir().mkpath(model.directory());
    QFile file(model.fileURL());
    if (file.open(QIODevice::WriteOnly))
        file.write("GGUF");
    return model;
}

QString fakeServer()
{
    return QStringLiteral(NIMBREL_FAKE_LLAMA_SERVER);
}

bool processGone(qint64 pid)
{
    return QTest::qWaitFor([pid] { return ::kill(pid_t(pid), 0) != 0; }, 5000);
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

    // Reciprocal rank fusion (k = 60): a passage both lists rank beats one only a list ranks
    // first; ties keep the first appearance.
    void fusionOfRankings_data()
    {
        QTest::addColumn<QList<qint64>>("words");
        QTest::addColumn<QList<qint64>>("vectors");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QList<qint64>>("fused");
        QTest::newRow("both empty") << QList<qint64>{} << QList<qint64>{} << 5 << QList<qint64>{};
        QTest::newRow("words alone") << QList<qint64>{3, 1, 2} << QList<qint64>{} << 5 << QList<qint64>{3, 1, 2};
        QTest::newRow("vectors alone") << QList<qint64>{} << QList<qint64>{7, 8} << 5 << QList<qint64>{7, 8};
        // 1/61+1/63 for 2 against 1/61 for 1 and 7.
        QTest::newRow("found by both comes first") << QList<qint64>{1, 2} << QList<qint64>{7, 9, 2} << 5
                                                   << QList<qint64>{2, 1, 7, 9};
        QTest::newRow("equal ranks alternate, words first") << QList<qint64>{1, 2, 3} << QList<qint64>{4, 5, 6} << 4
                                                           << QList<qint64>{1, 4, 2, 5};
        // Second in both (2/62) beats first in one and forty-second in the other (1/61 + 1/102).
        QList<qint64> far;
        for (qint64 id = 100; id < 139; ++id)
            far << id;
        QTest::newRow("second twice beats first and fortieth") << QList<qint64>{10, 20} << (QList<qint64>{30, 20} + far + QList<qint64>{10})
                                                               << 3 << QList<qint64>{20, 10, 30};
        QTest::newRow("limit") << QList<qint64>{1, 2, 3} << QList<qint64>{3, 2, 1} << 0 << QList<qint64>{};
    }
    void fusionOfRankings()
    {
        QFETCH(QList<qint64>, words);
        QFETCH(QList<qint64>, vectors);
        QFETCH(int, limit);
        QFETCH(QList<qint64>, fused);
        const QList<PassageHit> hits = HybridRanking::fuse({ranking(words), ranking(vectors)}, limit);
        QCOMPARE(ids(hits), fused);
        for (qsizetype i = 1; i < hits.size(); ++i)
            QVERIFY(hits[i - 1].score <= hits[i].score);
        for (const PassageHit &hit : hits)
            QCOMPARE(hit.path, QStringLiteral("/p%1").arg(hit.id)); // the hit itself, not a rebuilt one
    }

    // Vectors: the nearest by cosine in one folder or all, those of another model or dimension
    // left out, and none left behind by a file read again, removed, or a folder removed.
    void vectorsFollowTheirPassages()
    {
        std::unique_ptr<PassageIndex> index = PassageIndex::open(QStringLiteral(":memory:"));
        const qint64 folder = index->addFolder("/d");
        const qint64 other = index->addFolder("/e");
        index->replaceFile(folder, IndexedFile{.path = "/d/a.txt"},
                           {Passage{1, "Nord", "texte un"}, Passage{2, {}, "texte deux"}, Passage{3, {}, "texte trois"}});
        index->replaceFile(other, IndexedFile{.path = "/e/b.txt"}, {Passage{1, {}, "ailleurs"}});
        const QString model = QStringLiteral("owner/repo/m.gguf");
        const QList<PassageText> missing = index->passagesWithoutVector(model, folder, 10);
        QCOMPARE(missing.size(), 3);
        QCOMPARE(missing.first().text, QStringLiteral("Nord\ntexte un")); // the heading is read too
        QCOMPARE(index->passagesWithoutVector(model, folder, 2).size(), 2);
        QCOMPARE(index->passagesWithoutVector(model, 0, 10).size(), 4);

        const QList<qint64> a{missing[0].id, missing[1].id, missing[2].id};
        const qint64 b = index->passagesWithoutVector(model, other, 10).first().id;
        index->storeVectors(model, {PassageVector{a[0], unit({1, 0, 0})}, PassageVector{a[1], unit({1, 1, 0})},
                                    PassageVector{a[2], unit({0, 0, 1})}, PassageVector{b, unit({1, 0.1f, 0})},
                                    PassageVector{999, unit({1, 0, 0})}}); // a passage that is gone
        QCOMPARE(index->vectorCount(model, folder), 3);
        QCOMPARE(index->vectorCount(model, 0), 4);
        QVERIFY(index->passagesWithoutVector(model, 0, 10).isEmpty());
        // One vector a passage: another model's replaces it, and the first model's is missing again.
        index->storeVectors("other/model", {PassageVector{a[2], unit({1, 0, 0})}});
        QCOMPARE(index->vectorCount(model, folder), 2);
        QCOMPARE(ids(index->nearest("other/model", unit({1, 0, 0}), folder, 10)), QList<qint64>{a[2]});
        QCOMPARE(index->passagesWithoutVector(model, 0, 10), (QList<PassageText>{PassageText{a[2], "texte trois"}}));
        index->storeVectors(model, {PassageVector{a[2], unit({0, 0, 1})}});

        const QList<PassageHit> near = index->nearest(model, unit({1, 0.2f, 0}), folder, 10);
        QCOMPARE(ids(near), (QList<qint64>{a[0], a[1], a[2]}));
        QCOMPARE(near.first().path, QStringLiteral("/d/a.txt"));
        QCOMPARE(near.first().passage, (Passage{1, "Nord", "texte un"}));
        QVERIFY(near[0].score < near[1].score && near[1].score < near[2].score);
        QVERIFY(std::abs(near[2].score - 1.0) < 1e-6); // orthogonal
        QCOMPARE(ids(index->nearest(model, unit({1, 0.2f, 0}), 0, 2)), (QList<qint64>{b, a[0]}));
        QVERIFY(index->nearest(model, unit({1, 0, 0, 0}), folder, 10).isEmpty()); // another dimension
        QVERIFY(index->nearest("nobody", unit({1, 0, 0}), 0, 10).isEmpty());

        // Vectors stored after a query are found by the next one: new ones join the copy in
        // memory, one changed in place makes it again.
        QCOMPARE(ids(index->nearest(model, unit({0, 1, 0}), folder, 1)), QList<qint64>{a[1]});
        index->replaceFile(folder, IndexedFile{.path = "/d/c.txt"}, {Passage{1, {}, "nouvelle"}});
        const qint64 c = index->passagesWithoutVector(model, folder, 10).first().id;
        QCOMPARE(ids(index->nearest(model, unit({0, 1, 0}), folder, 1)), QList<qint64>{a[1]});
        index->storeVectors(model, {PassageVector{c, unit({0, 1, 0})}});
        QCOMPARE(ids(index->nearest(model, unit({0, 1, 0}), folder, 1)), QList<qint64>{c});
        QCOMPARE(ids(index->nearest(model, unit({0, 1, 0}), other, 1)), QList<qint64>{b});
        index->storeVectors(model, {PassageVector{c, unit({0, 0, 1})}});
        QCOMPARE(ids(index->nearest(model, unit({0, 1, 0}), folder, 1)), QList<qint64>{a[1]});
        index->removeFile(folder, "/d/c.txt");

        // A file read again has new passages, without vectors; a removed one takes its vectors along.
        index->replaceFile(folder, IndexedFile{.path = "/d/a.txt"}, {Passage{1, {}, "nouveau"}});
        QCOMPARE(index->vectorCount(model, folder), 0);
        QCOMPARE(index->passagesWithoutVector(model, folder, 10).size(), 1);
        index->removeFile(folder, "/d/a.txt");
        QCOMPARE(index->vectorCount(model, 0), 1);
        index->removeFolder(other);
        QCOMPARE(index->vectorCount(model, 0), 0);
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
        // Let it commit a few files, then kill it in the middle of another.
        {
            std::unique_ptr<PassageIndex> watcher = PassageIndex::open(path);
            QVERIFY(QTest::qWaitFor([&] { return watcher->files(1).size() >= 3; }, 20000));
        }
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
        QVERIFY(files.size() >= 3);
        for (const IndexedFile &file : files)
            QCOMPARE(file.passages, 200);
        QCOMPARE(index->search("remplissage", 1, 100000).size(), files.size() * 200);
    }

    // The embedding engine on the stand-in server: vectors of unit length in input order over
    // several batches, the server started once, stopped when asked and after its idle time, and
    // nothing at all without a model or an executable.
    void embeddingEngineStartsEmbedsAndStops()
    {
        QTemporaryDir dir;
        qputenv("FAKE_LLAMA_EVENTS_FILE", QFile::encodeName(dir.filePath("events")));
        const auto cleanup = qScopeGuard([] { qunsetenv("FAKE_LLAMA_EVENTS_FILE"); });
        EmbeddingEngine::Options options;
        options.batch = 2;
        options.idle = std::chrono::milliseconds(300);
        EmbeddingEngine engine(fakeServer, options);
        QCOMPARE(QCoro::waitFor(engine.embed({"sans modèle"})), std::nullopt);
        engine.setModel(fakeEmbeddingModel());
        const std::optional<QList<QList<float>>> vectors =
            QCoro::waitFor(engine.embed({"voiture rouge", "automobile", "tarte aux pommes", "voiture rouge", "jardin"}));
        QVERIFY(vectors);
        QCOMPARE(vectors->size(), 5);
        const auto dot = [](const QList<float> &a, const QList<float> &b) {
            float sum = 0;
            for (qsizetype i = 0; i < a.size(); ++i)
                sum += a[i] * b[i];
            return sum;
        };
        for (const QList<float> &vector : *vectors)
            QVERIFY(std::abs(dot(vector, vector) - 1) < 1e-4);
        QCOMPARE(vectors->at(0), vectors->at(3));
        QVERIFY(dot(vectors->at(0), vectors->at(1)) > 0.5); // synonyms in the stand-in
        QVERIFY(dot(vectors->at(0), vectors->at(2)) < 0.1);
        QFile events(dir.filePath("events"));
        QVERIFY(events.open(QIODevice::ReadOnly));
        const QByteArray log = events.readAll();
        QCOMPARE(log.count("pid "), 1);
        QCOMPARE(log.count("embeddings 2\n"), 2);
        QCOMPARE(log.count("embeddings 1\n"), 1);

        const std::optional<qint64> pid = engine.processId();
        QVERIFY(pid);
        QVERIFY(processGone(*pid)); // after two idle minutes, here 300 ms
        QVERIFY(!engine.processId());
        QVERIFY(QCoro::waitFor(engine.embed({"encore"})));
        const std::optional<qint64> again = engine.processId();
        QVERIFY(again && *again != *pid);
        engine.stop();
        QVERIFY(!engine.processId());
        QVERIFY(processGone(*again));

        EmbeddingEngine missing([] { return QStringLiteral("/nonexistent/llama-server"); });
        missing.setModel(fakeEmbeddingModel());
        QCOMPARE(QCoro::waitFor(missing.embed({"texte"})), std::nullopt);
    }

    // With an embedding model, a folder's passages get vectors after its files are read, and a
    // question finds a passage that has none of its words but means the same (the stand-in
    // embeds "automobile" as "voiture"); without one, search is by words alone.
    void librarySearchesByMeaningWithAnEmbeddingModel()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("Garage");
        writeFile(root + "/voiture.txt", "La voiture rouge est garée devant la maison.\n");
        writeFile(root + "/recette.txt", "Recette de la tarte aux pommes caramélisées.\n");
        writeFile(root + "/jardin.txt", "Le jardin fleuri attend le printemps.\n");
        EmbeddingEngine engine(fakeServer);
        DocumentLibrary library(dir.filePath("index.sqlite"));
        library.setEmbeddingEngine(&engine);
        library.start();
        library.addFolder(root);
        QVERIFY(QTest::qWaitFor([&] { return library.folders().size() == 1; }, 5000));
        QVERIFY(waitIdle(library));
        const qint64 id = library.folders().first().indexed.id;
        QCOMPARE(paths(QCoro::waitFor(library.search("automobile", id, 5))), QStringList{});
        QVERIFY(!engine.processId()); // no model, no server

        QSignalSpy changed(&library, &DocumentLibrary::embeddingModelChanged);
        QList<DocumentFolder> seen;
        connect(&library, &DocumentLibrary::foldersChanged, this, [&] { seen << library.folders().first(); });
        library.setEmbeddingModel(fakeEmbeddingModel());
        QCOMPARE(changed.size(), 1);
        QVERIFY(waitIdle(library));
        const DocumentFolder folder = library.folders().first();
        QCOMPARE(folder.embedded, 3);
        QCOMPARE(folder.toEmbed, 3);
        QVERIFY(!folder.embedding);
        QCOMPARE(folder.statusLine(), QStringLiteral("3 fichiers · 3 passages"));
        QVERIFY(std::any_of(seen.begin(), seen.end(), [](const DocumentFolder &f) {
            return f.embedding && f.statusLine() == QStringLiteral("Recherche sémantique : 0 / 3 passages");
        }));

        const QStringList byMeaning = paths(QCoro::waitFor(library.search("automobile", id, 5)));
        QVERIFY(!byMeaning.isEmpty());
        QCOMPARE(byMeaning.first(), QStringLiteral("voiture.txt#0"));
        QCOMPARE(paths(QCoro::waitFor(library.search("tarte", id, 5))).first(), QStringLiteral("recette.txt#0"));
        QCOMPARE(paths(QCoro::waitFor(library.search("automobile", 0, 1))), QStringList{"voiture.txt#0"});

        // A paused folder is not embedded further; a new file's passage waits with its status line.
        library.setPaused(id, true);
        writeFile(root + "/niche.txt", "La niche du toutou est au fond.\n");
        library.rescan();
        QVERIFY(waitIdle(library));
        library.setPaused(id, false);
        QVERIFY(QTest::qWaitFor([&] { return !library.isIdle(); }, 2000) || library.folders().first().embedded == 4);
        QVERIFY(waitIdle(library));
        QCOMPARE(library.folders().first().embedded, 4);
        QCOMPARE(paths(QCoro::waitFor(library.search("chien", id, 5))).first(), QStringLiteral("niche.txt#0"));

        // The model gone, search is by words again, and the server stops.
        library.setEmbeddingModel(std::nullopt);
        QVERIFY(!engine.processId());
        QVERIFY(waitIdle(library));
        QCOMPARE(paths(QCoro::waitFor(library.search("automobile", id, 5))), QStringList{});
        QCOMPARE(library.folders().first().toEmbed, 0);
    }

    // Pausing stops the passages' vectors between two batches and says how far they went;
    // resuming goes on from there.
    void pauseAndResumeEmbedding()
    {
        QTemporaryDir dir;
        qputenv("FAKE_LLAMA_EMBEDDING_DELAY_MS", "50");
        const auto cleanup = qScopeGuard([] { qunsetenv("FAKE_LLAMA_EMBEDDING_DELAY_MS"); });
        const QString root = dir.filePath("Lot");
        for (int i = 0; i < 100; ++i)
            writeFile(root + QStringLiteral("/note-%1.txt").arg(i, 3, 10, QLatin1Char('0')),
                      QStringLiteral("Note numéro %1 sur le castor.\n").arg(i).toUtf8());
        EmbeddingEngine engine(fakeServer);
        DocumentLibrary library(dir.filePath("index.sqlite"));
        library.setEmbeddingEngine(&engine);
        library.setEmbeddingModel(fakeEmbeddingModel());
        library.start();
        library.addFolder(root);
        QVERIFY(QTest::qWaitFor([&] { return !library.folders().isEmpty() && library.folders().first().embedded >= 32; },
                                60000));
        const qint64 id = library.folders().first().indexed.id;
        library.setPaused(id, true);
        QVERIFY(waitIdle(library));
        const DocumentFolder paused = library.folders().first();
        QVERIFY2(paused.embedded < 100, qPrintable(QString::number(paused.embedded)));
        QCOMPARE(paused.toEmbed, 100);
        QCOMPARE(paused.statusLine(), QStringLiteral("Recherche sémantique en pause : %1 / 100 passages").arg(paused.embedded));
        library.setPaused(id, false);
        QVERIFY(QTest::qWaitFor([&] { return library.isIdle() && library.folders().first().embedded == 100; }, 60000));
        QCOMPARE(library.folders().first().statusLine(), QStringLiteral("100 fichiers · 100 passages"));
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
