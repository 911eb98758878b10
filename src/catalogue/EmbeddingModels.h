#pragma once

#include "catalogue/LocalModel.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace GgufFile {
struct Architecture;
}

// Embedding models: those that turn a text into a vector for the documents' semantic search,
// not chat models.
namespace EmbeddingModels {

// The embedding models the Boutique offers ("Qwen/Qwen3-Embedding-0.6B-GGUF": French among
// its languages).
const QStringList &curatedIDs();
// The name the interface gives the curated one ("Qwen3 Embedding 0.6B").
QString curatedName();

// A model is an embedding model when its repository is a curated one, or when its GGUF says so:
// an encoder architecture (bert and its kin), or any architecture with a pooling of its outputs.
bool isEmbedding(const QString &id, const std::optional<GgufFile::Architecture> &architecture);
// The same, reading the first megabyte of the model's file.
bool isEmbedding(const LocalModel &model);
// The installed model the documents use: the first curated one, else the first other embedding
// model, in the registry's order.
std::optional<LocalModel> choose(const QList<LocalModel> &installed);

// The vectors' key in the index: a model's file ("owner/repo/file.gguf").
QString vectorKey(const LocalModel &model);
// What the model reads for a question: Qwen3 embeddings answer best with an instruction before
// the query, passages go as they are.
QString queryText(const QString &id, const QString &question);

} // namespace EmbeddingModels
