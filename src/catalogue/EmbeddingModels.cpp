/*
 * Decides which models are embedding models and which installed one the document search uses.
 * Curated ids are tested first, so a curated model needs no file read; for the others the GGUF
 * header gives the architecture, and the answer is cached behind a mutex. choose() applies these
 * tests to the installed list, and main.cpp calls it at startup and again on each
 * installedChanged.
 */
#include "catalogue/EmbeddingModels.h"

#include "catalogue/GgufFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>

namespace EmbeddingModels {

const QStringList &curatedIDs()
{
    static const QStringList ids{QStringLiteral("Qwen/Qwen3-Embedding-0.6B-GGUF")};
    return ids;
}

QString curatedName()
{
    return QStringLiteral("Qwen3 Embedding 0.6B");
}

bool isEmbedding(const QString &id, const std::optional<GgufFile::Architecture> &architecture)
{
    if (curatedIDs().contains(id, Qt::CaseInsensitive))
        return true;
    if (!architecture)
        return false;
    // Encoders, which llama.cpp only runs for embeddings.
    static const QList<QByteArray> encoders{"bert", "nomic-bert", "nomic-bert-moe", "jina-bert-v2", "jina-bert-v3",
                                            "modern-bert", "neo-bert", "t5encoder", "gemma-embedding"};
    return encoders.contains(architecture->name) || architecture->pooling;
}

bool isEmbedding(const LocalModel &model)
{
    if (curatedIDs().contains(model.id, Qt::CaseInsensitive))
        return true;
    // Screens ask again and again (a menu of models, a selection): the header is read once per
    // file as it is on disk.
    static QMutex mutex;
    static QHash<QString, bool> known;
    const QFileInfo info(model.fileURL());
    // Size and modification time are part of the key, so a file replaced under the same path is
    // read again.
    const QString key = info.filePath() + QLatin1Char('|') + QString::number(info.size()) + QLatin1Char('|')
                        + QString::number(info.lastModified().toMSecsSinceEpoch());
    {
        // The lock covers the lookup and the insertion but not the file read: two threads may read
        // the same header at once and store the same answer.
        const QMutexLocker lock(&mutex);
        if (const auto found = known.constFind(key); found != known.cend())
            return *found;
    }
    QFile file(model.fileURL());
    std::optional<GgufFile::Architecture> architecture;
    // A file that does not open leaves the architecture empty, which gives false below.
    if (file.open(QIODevice::ReadOnly))
        architecture = GgufFile::architectureFromHeader(file.read(1 << 20));
    const bool embedding = isEmbedding(model.id, architecture);
    const QMutexLocker lock(&mutex);
    known.insert(key, embedding);
    return embedding;
}

std::optional<LocalModel> choose(const QList<LocalModel> &installed)
{
    std::optional<LocalModel> other;
    for (const LocalModel &model : installed) {
        // A curated model wins wherever it stands: with a bert model first and the curated one
        // second, the second is returned.
        if (curatedIDs().contains(model.id, Qt::CaseInsensitive) && model.existsOnDisk())
            return model;
        if (!other && model.existsOnDisk() && isEmbedding(model))
            other = model;
    }
    return other;
}

QString vectorKey(const LocalModel &model)
{
    return model.id + QLatin1Char('/') + model.fileName;
}

QString queryText(const QString &id, const QString &question)
{
    if (id.contains(QLatin1String("Qwen3-Embedding"), Qt::CaseInsensitive))
        return QStringLiteral("Instruct: Given a question, retrieve passages of the user's documents that answer it\nQuery:")
               + question;
    return question;
}

} // namespace EmbeddingModels
