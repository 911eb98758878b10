/*
 * Stores passage embeddings and ranks passages by their closeness to a question's embedding.
 * passagesWithoutVector lists the texts still to embed, storeVectors saves the results, and
 * nearest compares the query with each row of the copy that makeVectorCopy builds. That copy is
 * current only while its model, its dimension and its value of m_writes all match. storeVectors
 * can extend a current copy rather than let it go stale.
 */
#include "documents/PassageIndex.h"

#include "documents/PassageStore.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The passages' vectors for search by meaning: stored as float32 blobs beside the passages (gone
// with them), and searched from a copy in memory.

using PassageStore::Statement;

namespace {

// `vector` as bytes into `out`; returns the scale that turns them back into numbers.
float quantiseVector(const float *vector, qsizetype dimension, qint8 *out)
{
    // {0.5, -0.2} has the scale 0.5 / 127, about 0.00394, and becomes {127, -51}: -0.2 gives
    // -50.8, and adding half away from zero before the cast, which truncates, rounds to the
    // nearest. A vector of zeros takes the scale 1 to avoid dividing by zero.
    float largest = 0;
    for (qsizetype i = 0; i < dimension; ++i)
        largest = std::max(largest, std::abs(vector[i]));
    const float scale = largest > 0 ? largest / 127.0f : 1.0f;
    const float inverse = 1.0f / scale;
    for (qsizetype i = 0; i < dimension; ++i) {
        const float scaled = vector[i] * inverse;
        out[i] = qint8(scaled >= 0 ? scaled + 0.5f : scaled - 0.5f);
    }
    return scale;
}

qint32 byteDot(const qint8 *a, const qint8 *b, qsizetype dimension)
{
    // A product is at most 127 * 127 = 16129, so 32 bits hold the sum for up to 133144 dimensions.
    qint32 sum = 0;
    for (qsizetype i = 0; i < dimension; ++i)
        sum += qint32(a[i]) * qint32(b[i]);
    return sum;
}

} // namespace

QList<PassageText> PassageIndex::passagesWithoutVector(const QString &model, qint64 folderId, int limit) const
{
    QList<PassageText> list;
    // The model is tested in the join, not in WHERE: a passage whose vector comes from another
    // model is then listed as having none. Once a batch is stored, the same call gives the next
    // one.
    Statement statement(m_db, R"SQL(
        SELECT p.id, p.heading, p.text FROM passages p JOIN files f ON f.id = p.file
        LEFT JOIN passage_vectors v ON v.passage = p.id AND v.model = ?1
        WHERE v.passage IS NULL AND (?2 = 0 OR f.folder = ?2) ORDER BY p.id LIMIT ?3)SQL");
    statement.bind(1, model).bind(2, folderId).bind(3, limit);
    while (statement.step()) {
        const QString heading = statement.text(1);
        const QString body = statement.text(2);
        list << PassageText{statement.integer(0), heading.isEmpty() ? body : heading + QLatin1Char('\n') + body};
    }
    return list;
}

int PassageIndex::vectorCount(const QString &model, qint64 folderId) const
{
    Statement statement(m_db, R"SQL(
        SELECT count(*) FROM passage_vectors v JOIN passages p ON p.id = v.passage JOIN files f ON f.id = p.file
        WHERE v.model = ?1 AND (?2 = 0 OR f.folder = ?2))SQL");
    statement.bind(1, model).bind(2, folderId);
    return statement.step() ? int(statement.integer(0)) : 0;
}

void PassageIndex::storeVectors(const QString &model, const QList<PassageVector> &vectors)
{
    // The copy in memory, when it is current and of this model, takes the new vectors too: the
    // background embedding does not make every question read all the vectors again.
    bool extend = m_vectors && m_vectors->writes == m_writes && m_vectors->model == model;
    ++m_writes;
    exec("BEGIN IMMEDIATE");
    // Gives the passage's folder, for the copy in memory, and the model of its present vector,
    // empty when it has none. No row means that the passage is gone.
    Statement before(m_db, R"SQL(
        SELECT f.folder, (SELECT model FROM passage_vectors WHERE passage = p.id) FROM passages p
        JOIN files f ON f.id = p.file WHERE p.id = ?1)SQL");
    Statement insert(m_db, "INSERT OR REPLACE INTO passage_vectors(passage, model, vector) VALUES (?1, ?2, ?3)");
    for (const PassageVector &vector : vectors) {
        // Only a passage still there gets its vector: its folder may have been removed meanwhile.
        before.reset();
        before.bind(1, vector.passage);
        if (!before.step())
            continue;
        const qint64 folder = before.integer(0);
        // True also for a passage that comes twice in `vectors`, since the second one finds the
        // row of the first. A vector of another model is not in this copy, so replacing it is a
        // plain addition here.
        const bool replaces = before.text(1) == model;
        insert.reset();
        const QByteArray bytes(reinterpret_cast<const char *>(vector.vector.constData()),
                               vector.vector.size() * qsizetype(sizeof(float)));
        // A vector that was not stored must not enter the copy either, or the two would differ.
        if (!insert.bind(1, vector.passage).bind(2, model).bind(3, bytes).run())
            continue;
        if (!extend)
            continue;
        if (replaces) {
            extend = false; // a vector changed in place: the copy is made again at the next query
            continue;
        }
        if (vector.vector.size() != m_vectors->dimension)
            continue; // not comparable with the others, as when the copy is made
        const qsizetype dimension = m_vectors->dimension;
        m_vectors->ids.push_back(vector.passage);
        m_vectors->folders.push_back(folder);
        // Row r takes the bytes from r * dimension on, so the four arrays must grow together and
        // in the same order. With 384 dimensions and two rows, the array goes from 768 to 1152
        // bytes and the new row starts at 768. The pointer is taken after the resize, which may
        // move the array.
        m_vectors->values.resize(m_vectors->values.size() + size_t(dimension));
        m_vectors->scales.push_back(
            quantiseVector(vector.vector.constData(), dimension, m_vectors->values.data() + m_vectors->values.size() - dimension));
    }
    exec("COMMIT");
    // Marks the extended copy as current. When `extend` was dropped on the way, the old number
    // stays and the next query rebuilds the copy, whatever was already added to it.
    if (extend)
        m_vectors->writes = m_writes;
}

// Leaves m_vectors set in every case, with no rows when the model has no vectors; nearest relies
// on it.
void PassageIndex::makeVectorCopy(const QString &model, qsizetype dimension) const
{
    // One copy for every folder: questions to different folders do not make it again.
    if (!m_vectors || m_vectors->model != model || m_vectors->writes != m_writes || m_vectors->dimension != dimension) {
        m_vectors.reset(); // its memory back before the new one is made
        auto copy = std::make_unique<VectorCopy>();
        copy->model = model;
        copy->writes = m_writes;
        copy->dimension = dimension;
        const qsizetype bytes = dimension * qsizetype(sizeof(float));
        {
            // Room for all rows at once, so the arrays do not grow by steps. It is an upper
            // estimate, as vectors of another dimension are counted but skipped below.
            Statement count(m_db, "SELECT count(*) FROM passage_vectors WHERE model = ?1");
            count.bind(1, model);
            const size_t rows = count.step() ? size_t(count.integer(0)) : 0;
            copy->ids.reserve(rows);
            copy->folders.reserve(rows);
            copy->scales.reserve(rows);
            copy->values.reserve(rows * size_t(dimension));
        }
        Statement statement(m_db, R"SQL(
            SELECT v.passage, v.vector, f.folder FROM passage_vectors v JOIN passages p ON p.id = v.passage
            JOIN files f ON f.id = p.file WHERE v.model = ?1)SQL");
        statement.bind(1, model);
        std::vector<float> vector(static_cast<size_t>(dimension));
        while (statement.step()) {
            const QByteArrayView blob = statement.blob(1);
            if (blob.size() != bytes)
                continue; // another dimension: not comparable
            // Copied out because a blob's address need not be aligned for floats.
            std::memcpy(vector.data(), blob.data(), size_t(bytes));
            copy->ids.push_back(statement.integer(0));
            copy->folders.push_back(statement.integer(2));
            copy->values.resize(copy->values.size() + size_t(dimension));
            copy->scales.push_back(quantiseVector(vector.data(), dimension, copy->values.data() + copy->values.size() - dimension));
        }
        m_vectors = std::move(copy);
    }
}

// One stored vector is enough to learn the dimension: 1536 bytes make 384 floats. Does nothing
// when the model has no vectors yet.
void PassageIndex::prepareNearest(const QString &model) const
{
    Statement statement(m_db, "SELECT length(vector) FROM passage_vectors WHERE model = ?1 LIMIT 1");
    statement.bind(1, model);
    if (statement.step())
        makeVectorCopy(model, qsizetype(statement.integer(0)) / qsizetype(sizeof(float)));
}

QList<PassageHit> PassageIndex::nearest(const QString &model, const QList<float> &query, qint64 folderId, int limit) const
{
    QList<PassageHit> hits;
    if (query.isEmpty() || limit <= 0)
        return hits;
    const qsizetype dimension = query.size();
    makeVectorCopy(model, dimension);
    const VectorCopy &copy = *m_vectors;
    std::vector<qint8> question(static_cast<size_t>(dimension));
    // The question is turned into bytes in the same way as the rows, so that both sides can be
    // multiplied as integers.
    const float questionScale = quantiseVector(query.constData(), dimension, question.data());

    struct Scored
    {
        qint64 id;
        float similarity;
    };
    std::vector<Scored> scored;
    scored.reserve(copy.ids.size());
    for (size_t row = 0; row < copy.ids.size(); ++row) {
        if (folderId != 0 && copy.folders[row] != folderId)
            continue;
        const qint32 dot = byteDot(copy.values.data() + row * size_t(dimension), question.data(), dimension);
        // The two scales bring the integer back to a cosine, the vectors being of unit length: a
        // dot of 40000 with scales 0.004 and 0.005 gives 0.8, and a final score of 0.2.
        scored.push_back({copy.ids[row], float(dot) * copy.scales[row] * questionScale});
    }
    const auto better = [](const Scored &a, const Scored &b) {
        // Equal similarities are ordered by id, as partial_sort promises no order between equals.
        return a.similarity != b.similarity ? a.similarity > b.similarity : a.id < b.id;
    };
    // `limit` is positive here, so the conversion is sound, and the minimum keeps the sort within
    // the array when there are fewer rows than asked for.
    const size_t kept = std::min(scored.size(), size_t(limit));
    std::partial_sort(scored.begin(), scored.begin() + qsizetype(kept), scored.end(), better);
    Statement passage(m_db, R"SQL(
        SELECT f.path, p.page, p.heading, p.text FROM passages p JOIN files f ON f.id = p.file WHERE p.id = ?1)SQL");
    // Texts are read only for the rows kept. A passage that can no longer be read is left out, so
    // there may be fewer hits than `limit`.
    for (size_t i = 0; i < kept; ++i) {
        passage.reset();
        passage.bind(1, scored[i].id);
        if (passage.step()) {
            hits << PassageHit{scored[i].id, passage.text(0),
                               Passage{int(passage.integer(1)), passage.text(2), passage.text(3)},
                               1.0 - double(scored[i].similarity)};
        }
    }
    return hits;
}
