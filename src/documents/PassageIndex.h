#pragma once

#include "documents/Passage.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

struct sqlite3;

// One file of a folder as the index knows it.
struct IndexedFile
{
    qint64 id = 0;
    QString path;
    qint64 size = 0;
    qint64 modified = 0; // milliseconds since the epoch
    int pages = 0;
    int passages = 0;
    QString note;
    QString problem; // why it could not be read; empty when it was

    friend bool operator==(const IndexedFile &, const IndexedFile &) = default;
};

struct IndexedFolder
{
    qint64 id = 0;
    QString path;
    bool paused = false;
    int files = 0;
    int passages = 0;
    int problems = 0;

    friend bool operator==(const IndexedFolder &, const IndexedFolder &) = default;
};

// A passage found for a question, best first.
struct PassageHit
{
    qint64 id = 0;
    QString path;
    Passage passage;
    double score = 0; // BM25, cosine distance or fused rank: lower is better

    friend bool operator==(const PassageHit &, const PassageHit &) = default;
};

// A passage's text as an embedding model reads it.
struct PassageText
{
    qint64 id = 0;
    QString text; // heading and body

    friend bool operator==(const PassageText &, const PassageText &) = default;
};

// A passage's embedding, unit length.
struct PassageVector
{
    qint64 passage = 0;
    QList<float> vector;
};

// The full-text index of passages in SQLite (FTS5, ranked by BM25), on disk for the user's
// folders and in memory for a long attachment. Each file is written in one transaction, so a
// crash or a kill leaves every file either fully indexed or not at all. Not thread-safe: one
// thread at a time uses an index.
class PassageIndex
{
public:
    ~PassageIndex();
    // `path` ":memory:" for an index that lives only as long as the object. No value, with the
    // reason in `error`, when the file cannot be opened or is not an index.
    static std::unique_ptr<PassageIndex> open(const QString &path, QString *error = nullptr);

    QList<IndexedFolder> folders() const;
    // The folder's id, an existing one when already there.
    qint64 addFolder(const QString &path);
    // Its files and passages go with it.
    void removeFolder(qint64 folderId);
    void setPaused(qint64 folderId, bool paused);

    QList<IndexedFile> files(qint64 folderId) const;
    // Replaces what the index holds for `file.path` (its passages and state) in one go.
    void replaceFile(qint64 folderId, const IndexedFile &file, const QList<Passage> &passages);
    void removeFile(qint64 folderId, const QString &path);

    // The passages that best match `question`, best first, from one folder or all (folderId 0).
    QList<PassageHit> search(const QString &question, qint64 folderId, int limit) const;

    // Embeddings, one per passage, kept with the name of the model that made them ("owner/repo/file.gguf");
    // they go with their passage. Passages of `folderId` (0: all) with no vector of `model`, in id order.
    QList<PassageText> passagesWithoutVector(const QString &model, qint64 folderId, int limit) const;
    // The passages of `folderId` (0: all) that have a vector of `model`.
    int vectorCount(const QString &model, qint64 folderId) const;
    // Replaces the vectors of these passages; a passage gone since it was read is skipped.
    void storeVectors(const QString &model, const QList<PassageVector> &vectors);
    // The passages whose vectors of `model` are closest to `query` (unit length) by cosine, best
    // first; score is 1 - cosine. Every vector of the folder is compared, from a copy in memory
    // of one byte a number (a quarter of the floats' size) made at the first query after a write:
    // tens of thousands of passages take a few tens of milliseconds.
    QList<PassageHit> nearest(const QString &model, const QList<float> &query, qint64 folderId, int limit) const;
    // Makes the copy in memory now (in the background, before a question needs it).
    void prepareNearest(const QString &model) const;

private:
    struct VectorCopy;
    explicit PassageIndex(sqlite3 *db);
    bool exec(const char *sql) const;
    void makeVectorCopy(const QString &model, qsizetype dimension) const;
    sqlite3 *m_db;
    quint64 m_writes = 0; // every change of passages or vectors: the copy is made again
    mutable std::unique_ptr<VectorCopy> m_vectors;
};
