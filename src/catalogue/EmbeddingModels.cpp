#include "catalogue/EmbeddingModels.h"

#include "catalogue/GgufFile.h"

#include <QFile>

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
    QFile file(model.fileURL());
    std::optional<GgufFile::Architecture> architecture;
    if (file.open(QIODevice::ReadOnly))
        architecture = GgufFile::architectureFromHeader(file.read(1 << 20));
    return isEmbedding(model.id, architecture);
}

std::optional<LocalModel> choose(const QList<LocalModel> &installed)
{
    std::optional<LocalModel> other;
    for (const LocalModel &model : installed) {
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
