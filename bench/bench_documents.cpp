// Documents: reading and indexing a long real PDF (pages per second, peak memory of the reader
// and of Nimbrel), full-text and hybrid query times on a 10 000-page index, and which questions find their page.
//
// Goals: indexing memory bounded (the index is written file by file, passage by passage);
// a full-text query under 50 ms on 10 000 pages, a hybrid one (words and vectors, the question's
// embedding aside) under 150 ms; the right page among the passages sent for
// most questions of the table.
#include "BenchSupport.h"

#include "documents/DocumentBriefing.h"
#include "documents/DocumentPrompt.h"
#include "documents/DocumentReader.h"
#include "documents/HybridRanking.h"
#include "documents/Passage.h"
#include "documents/PassageIndex.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <random>
#include <sys/resource.h>

namespace {

const QString smallPdf = QStringLiteral("/usr/share/doc/maint-guide-fr/maint-guide.fr.pdf");
const QString longPdf = QStringLiteral("/usr/share/debian-reference/debian-reference.fr.pdf");

qint64 childrenPeakBytes()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

struct Question
{
    const char *text;
    QList<int> pages; // any of them counts
};

// Questions whose answers are on known pages of the French Debian Reference (debian-reference-fr 2.100).
// Questions asked as a user would, not in the manual's words; the page numbers are the PDF's.
const Question referenceQuestions[] = {
    {"Comment agrandir l'espace de stockage avec LVM ?", {190}},
    {"Comment changer le fuseau horaire du système ?", {182}},
    {"Comment générer une clé SSH et l'installer sur la machine distante ?", {143}},
    {"Comment convertir l'encodage d'un fichier texte ?", {230}},
    {"Quels outils détectent les fuites de mémoire d'un programme ?", {260}},
    {"Comment lancer Midnight Commander ?", {45}},
    {"Comment activer les mises à jour automatiques des paquets ?", {101}},
    {"Comment vérifier les paquets inutilisés avant un autoremove ?", {83}},
    {"Où sont enregistrés les journaux du système et comment sont-ils gérés ?", {168}},
    {"Comment créer un système chroot avec debootstrap ?", {204, 205, 206}},
    {"Que contient une entrée du menu de GRUB ?", {106, 107}},
    {"Où se règlent les options de montage des systèmes de fichiers ?", {110}},
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (!qEnvironmentVariableIsSet("NIMBREL_READER"))
        qputenv("NIMBREL_READER", NIMBREL_READER_EXE);
    if (!QFileInfo::exists(longPdf) || !QFileInfo::exists(smallPdf)) {
        std::printf("bench_documents : documents absents (paquets debian-reference-fr et maint-guide-fr)\n");
        return 0;
    }
    QTemporaryDir dir;
    int status = 0;

    // Reading and indexing, the short guide first: the peaks must not follow the length.
    DocumentText reference;
    for (const QString &path : {smallPdf, longPdf}) {
        const qint64 before = Bench::peakResidentBytes();
        QElapsedTimer clock;
        clock.start();
        const DocumentText text = QCoro::waitFor(DocumentReader::read(path));
        const double readSeconds = clock.elapsed() / 1000.0;
        if (text.problem) {
            std::printf("bench_documents : %s illisible : %s\n", qPrintable(path), qPrintable(*text.problem));
            return 1;
        }
        const qint64 readerPeak = childrenPeakBytes();
        clock.restart();
        std::unique_ptr<PassageIndex> index = PassageIndex::open(dir.filePath(QFileInfo(path).fileName() + ".sqlite"));
        const qint64 folder = index->addFolder(dir.path());
        const QList<Passage> passages = PassageSplitter::split(text);
        index->replaceFile(folder, IndexedFile{.path = path, .pages = text.pageCount}, passages);
        const double indexSeconds = clock.elapsed() / 1000.0;
        std::printf("bench_documents : %s, %d pages, %lld caractères, %lld passages\n",
                    qPrintable(QFileInfo(path).fileName()), text.pageCount, qlonglong(text.characters()),
                    qlonglong(passages.size()));
        std::printf("  lecture %.2f s, indexation %.2f s : %.0f pages/s en tout\n", readSeconds, indexSeconds,
                    text.pageCount / std::max(0.001, readSeconds + indexSeconds));
        std::printf("  pic du lecteur (processus à part) %.0f Mio, hausse du pic de Nimbrel %.1f Mio\n",
                    Bench::mebibytes(readerPeak), Bench::mebibytes(Bench::peakResidentBytes() - before));
        if (path == longPdf)
            reference = text;
    }

    // Query time on 10 000 pages: the long manual indexed again and again under other names.
    {
        std::unique_ptr<PassageIndex> index = PassageIndex::open(dir.filePath("big.sqlite"));
        const qint64 folder = index->addFolder(dir.path());
        const QList<Passage> passages = PassageSplitter::split(reference);
        int pages = 0;
        int copies = 0;
        QElapsedTimer clock;
        clock.start();
        while (pages < 10000) {
            index->replaceFile(folder, IndexedFile{.path = QStringLiteral("/copie-%1.pdf").arg(copies++)}, passages);
            pages += reference.pageCount;
        }
        std::printf("bench_documents : index de %d pages (%d copies) écrit en %.1f s\n", pages, copies,
                    clock.elapsed() / 1000.0);
        std::vector<double> times;
        for (int round = 0; round < 5; ++round) {
            for (const Question &question : referenceQuestions) {
                clock.restart();
                const QList<PassageHit> hits = index->search(QString::fromUtf8(question.text), folder, 40);
                times.push_back(clock.nsecsElapsed() / 1e6);
                Q_UNUSED(hits);
            }
        }
        std::sort(times.begin(), times.end());
        const double p95 = times.empty() ? 0 : times[times.size() * 95 / 100];
        std::printf("  recherche plein texte : médiane %.1f ms, 95e centile %.1f ms (objectif ≤ 50 ms)\n",
                    Bench::median(times), p95);
        if (p95 > 50)
            status = 1;

        // Hybrid: every passage with a random unit vector of Qwen3-Embedding-0.6B's width; the
        // time is what the index does (vectors compared, words searched, rankings fused), the
        // question's own embedding left out.
        constexpr int dimension = 1024;
        const QString model = QStringLiteral("Qwen/Qwen3-Embedding-0.6B-GGUF/Qwen3-Embedding-0.6B-Q8_0.gguf");
        std::mt19937 random(20261215);
        std::normal_distribution<float> normal;
        const auto randomUnit = [&] {
            QList<float> vector(dimension);
            float norm = 0;
            for (float &value : vector) {
                value = normal(random);
                norm += value * value;
            }
            for (float &value : vector)
                value /= std::sqrt(norm);
            return vector;
        };
        clock.restart();
        int vectors = 0;
        for (;;) {
            const QList<PassageText> missing = index->passagesWithoutVector(model, folder, 2000);
            if (missing.isEmpty())
                break;
            QList<PassageVector> batch;
            for (const PassageText &passage : missing)
                batch << PassageVector{passage.id, randomUnit()};
            index->storeVectors(model, batch);
            vectors += int(missing.size());
        }
        std::printf("bench_documents : %d vecteurs de %d dimensions écrits en %.1f s\n", vectors, dimension,
                    clock.elapsed() / 1000.0);
        // The first query after a write reads every vector into memory.
        const qint64 beforeCopy = Bench::peakResidentBytes();
        clock.restart();
        index->nearest(model, randomUnit(), folder, HybridRanking::candidates);
        std::printf("  première recherche par vecteurs après une écriture : %.1f ms (copie en mémoire, hausse du pic "
                    "%.1f Mio)\n",
                    clock.nsecsElapsed() / 1e6, Bench::mebibytes(Bench::peakResidentBytes() - beforeCopy));
        std::vector<double> hybridTimes;
        std::vector<double> vectorTimes;
        for (int round = 0; round < 2; ++round) {
            for (const Question &question : referenceQuestions) {
                const QList<float> query = randomUnit();
                clock.restart();
                const QList<PassageHit> near = index->nearest(model, query, folder, HybridRanking::candidates);
                vectorTimes.push_back(clock.nsecsElapsed() / 1e6);
                const QList<PassageHit> words = index->search(QString::fromUtf8(question.text), folder, HybridRanking::candidates);
                const QList<PassageHit> fused = HybridRanking::fuse({near, words}, 40);
                hybridTimes.push_back(clock.nsecsElapsed() / 1e6);
                Q_UNUSED(fused);
            }
        }
        std::sort(hybridTimes.begin(), hybridTimes.end());
        const double hybridP95 = hybridTimes[hybridTimes.size() * 95 / 100];
        std::printf("  recherche hybride : médiane %.1f ms (dont vecteurs %.1f ms), 95e centile %.1f ms "
                    "(objectif ≤ 150 ms)\n",
                    Bench::median(hybridTimes), Bench::median(vectorTimes), hybridP95);
        if (hybridP95 > 150)
            status = 1;
    }

    // Retrieval: is the right page among the passages a question sends (the folder's share of
    // the context)?
    {
        std::unique_ptr<PassageIndex> index = PassageIndex::open(QStringLiteral(":memory:"));
        const qint64 folder = index->addFolder(QStringLiteral("/"));
        index->replaceFile(folder, IndexedFile{.path = longPdf}, PassageSplitter::split(reference));
        int found = 0;
        int total = 0;
        for (const Question &question : referenceQuestions) {
            ++total;
            const QList<PassageHit> chosen = DocumentPrompt::choose(
                index->search(QString::fromUtf8(question.text), folder, 40), qsizetype(DocumentBriefer::folderTokens) * 3);
            const bool hit = std::any_of(chosen.begin(), chosen.end(), [&](const PassageHit &passage) {
                return question.pages.contains(passage.passage.page);
            });
            found += hit ? 1 : 0;
            QStringList sent;
            for (const PassageHit &passage : chosen)
                sent << QString::number(passage.passage.page);
            std::printf("  %s « %s » (p. %d) : pages envoyées %s\n", hit ? "oui" : "NON", question.text,
                        question.pages.first(), qPrintable(sent.join(QLatin1Char(','))));
        }
        std::printf("bench_documents : bonne page parmi les passages envoyés pour %d questions sur %d\n", found, total);
        if (found * 3 < total * 2)
            status = 1;
    }
    return status;
}
