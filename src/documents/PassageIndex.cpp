#include "documents/PassageIndex.h"

#include "documents/FrenchTerms.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <sqlite3.h>

namespace {

// Version of the tables below; an index written by another version is rebuilt from the
// folders it lists (their files are read again). passage_vectors came later within version 1:
// created where it is missing, and ignored by a Nimbrel that does not know it.
constexpr int indexSchemaVersion = 1;

const char *const indexSchema = R"SQL(
CREATE TABLE IF NOT EXISTS folders(
  id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, paused INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS files(
  id INTEGER PRIMARY KEY, folder INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  path TEXT NOT NULL, size INTEGER NOT NULL, modified INTEGER NOT NULL, pages INTEGER NOT NULL,
  note TEXT NOT NULL, problem TEXT NOT NULL, UNIQUE(folder, path));
CREATE TABLE IF NOT EXISTS passages(
  id INTEGER PRIMARY KEY, file INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  page INTEGER NOT NULL, heading TEXT NOT NULL, text TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS passages_by_file ON passages(file);
CREATE VIRTUAL TABLE IF NOT EXISTS passage_terms USING fts5(body, title, tokenize = 'unicode61 remove_diacritics 0');
CREATE TABLE IF NOT EXISTS passage_vectors(
  passage INTEGER PRIMARY KEY REFERENCES passages(id) ON DELETE CASCADE, model TEXT NOT NULL, vector BLOB NOT NULL);
CREATE TRIGGER IF NOT EXISTS passage_gone AFTER DELETE ON passages BEGIN
  DELETE FROM passage_terms WHERE rowid = old.id;
END;
)SQL";

// A prepared statement, finalised when it goes.
class Statement
{
public:
    Statement(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr); }
    ~Statement() { sqlite3_finalize(m_statement); }
    Q_DISABLE_COPY_MOVE(Statement)

    bool isValid() const { return m_statement != nullptr; }
    Statement &bind(int index, qint64 value)
    {
        sqlite3_bind_int64(m_statement, index, value);
        return *this;
    }
    Statement &bind(int index, const QString &value)
    {
        const QByteArray utf8 = value.toUtf8();
        sqlite3_bind_text(m_statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // True while a row is there to read.
    bool step() { return m_statement && sqlite3_step(m_statement) == SQLITE_ROW; }
    bool run() { return m_statement && (sqlite3_step(m_statement) == SQLITE_DONE); }
    // Ready to run again with new values.
    void reset()
    {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    Statement &bind(int index, const QByteArray &blob)
    {
        sqlite3_bind_blob(m_statement, index, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
        return *this;
    }
    qint64 integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    double real(int column) const { return sqlite3_column_double(m_statement, column); }
    QString text(int column) const
    {
        const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
        return QString::fromUtf8(bytes, sqlite3_column_bytes(m_statement, column));
    }

    // The bytes of a blob column, valid until the next step.
    QByteArrayView blob(int column) const
    {
        return QByteArrayView(static_cast<const char *>(sqlite3_column_blob(m_statement, column)),
                              sqlite3_column_bytes(m_statement, column));
    }

private:
    sqlite3_stmt *m_statement = nullptr;
};

} // namespace

PassageIndex::PassageIndex(sqlite3 *db)
    : m_db(db)
{
}

// The vectors of one model and folder, each stored as bytes with its own scale (its largest
// number is ±127): cosine rankings hardly move, memory and reading take a quarter.
struct PassageIndex::VectorCopy
{
    QString model;
    quint64 writes = 0;
    qsizetype dimension = 0;
    std::vector<qint64> ids;
    std::vector<qint64> folders;
    std::vector<float> scales;
    std::vector<qint8> values;
};

namespace {

// `vector` as bytes into `out`; returns the scale that turns them back into numbers.
float quantiseVector(const float *vector, qsizetype dimension, qint8 *out)
{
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
    qint32 sum = 0;
    for (qsizetype i = 0; i < dimension; ++i)
        sum += qint32(a[i]) * qint32(b[i]);
    return sum;
}

} // namespace

PassageIndex::~PassageIndex()
{
    sqlite3_close_v2(m_db);
}

bool PassageIndex::exec(const char *sql) const
{
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::unique_ptr<PassageIndex> PassageIndex::open(const QString &path, QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return nullptr;
    };
    sqlite3 *db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr) != SQLITE_OK) {
        const QString why = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        return fail(why);
    }
    std::unique_ptr<PassageIndex> index(new PassageIndex(db));
    sqlite3_busy_timeout(db, 5000);
    // WAL: a search reads while a file is being written; a crash leaves the last committed file.
    index->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
    // Read through a memory map: the vectors are read whole after a write, without a copy per page.
    index->exec("PRAGMA mmap_size = 1073741824;");
    int version = 0;
    {
        Statement statement(db, "PRAGMA user_version");
        if (statement.step())
            version = int(statement.integer(0));
    }
    if (version != 0 && version != indexSchemaVersion) {
        // Another version's tables: keep the folders, read their files again.
        QStringList kept;
        {
            Statement statement(db, "SELECT path FROM folders");
            while (statement.step())
                kept << statement.text(0);
        }
        index->exec("DROP TRIGGER IF EXISTS passage_gone; DROP TABLE IF EXISTS passage_terms;"
                    "DROP TABLE IF EXISTS passage_vectors; DROP TABLE IF EXISTS passages; DROP TABLE IF EXISTS files; DROP TABLE IF EXISTS folders;");
        if (!index->exec(indexSchema))
            return fail(QString::fromUtf8(sqlite3_errmsg(db)));
        for (const QString &folder : kept)
            index->addFolder(folder);
    } else if (!index->exec(indexSchema)) {
        return fail(QString::fromUtf8(sqlite3_errmsg(db)));
    }
    index->exec(QByteArray("PRAGMA user_version = " + QByteArray::number(indexSchemaVersion)).constData());
    return index;
}

QList<IndexedFolder> PassageIndex::folders() const
{
    QList<IndexedFolder> list;
    Statement statement(m_db, R"SQL(
        SELECT f.id, f.path, f.paused,
               (SELECT count(*) FROM files WHERE folder = f.id),
               (SELECT count(*) FROM passages p JOIN files x ON p.file = x.id WHERE x.folder = f.id),
               (SELECT count(*) FROM files WHERE folder = f.id AND problem <> '')
        FROM folders f ORDER BY f.id)SQL");
    while (statement.step()) {
        list << IndexedFolder{statement.integer(0), statement.text(1), statement.integer(2) != 0,
                              int(statement.integer(3)), int(statement.integer(4)), int(statement.integer(5))};
    }
    return list;
}

qint64 PassageIndex::addFolder(const QString &path)
{
    Statement(m_db, "INSERT OR IGNORE INTO folders(path) VALUES (?1)").bind(1, path).run();
    Statement statement(m_db, "SELECT id FROM folders WHERE path = ?1");
    statement.bind(1, path);
    return statement.step() ? statement.integer(0) : 0;
}

void PassageIndex::removeFolder(qint64 folderId)
{
    ++m_writes;
    exec("BEGIN");
    Statement(m_db, "DELETE FROM folders WHERE id = ?1").bind(1, folderId).run();
    exec("COMMIT");
}

void PassageIndex::setPaused(qint64 folderId, bool paused)
{
    Statement(m_db, "UPDATE folders SET paused = ?2 WHERE id = ?1").bind(1, folderId).bind(2, paused ? 1 : 0).run();
}

QList<IndexedFile> PassageIndex::files(qint64 folderId) const
{
    QList<IndexedFile> list;
    Statement statement(m_db, R"SQL(
        SELECT f.id, f.path, f.size, f.modified, f.pages, f.note, f.problem,
               (SELECT count(*) FROM passages WHERE file = f.id)
        FROM files f WHERE f.folder = ?1 ORDER BY f.path)SQL");
    statement.bind(1, folderId);
    while (statement.step()) {
        IndexedFile file;
        file.id = statement.integer(0);
        file.path = statement.text(1);
        file.size = statement.integer(2);
        file.modified = statement.integer(3);
        file.pages = int(statement.integer(4));
        file.note = statement.text(5);
        file.problem = statement.text(6);
        file.passages = int(statement.integer(7));
        list << file;
    }
    return list;
}

void PassageIndex::replaceFile(qint64 folderId, const IndexedFile &file, const QList<Passage> &passages)
{
    ++m_writes;
    exec("BEGIN IMMEDIATE");
    Statement(m_db, "DELETE FROM files WHERE folder = ?1 AND path = ?2").bind(1, folderId).bind(2, file.path).run();
    Statement insertFile(m_db, R"SQL(
        INSERT INTO files(folder, path, size, modified, pages, note, problem) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7))SQL");
    insertFile.bind(1, folderId).bind(2, file.path).bind(3, file.size).bind(4, file.modified).bind(5, file.pages);
    insertFile.bind(6, file.note).bind(7, file.problem);
    if (!insertFile.run()) {
        exec("ROLLBACK");
        return;
    }
    const qint64 fileId = sqlite3_last_insert_rowid(m_db);
    const QString fileName = file.path.section(QLatin1Char('/'), -1);
    Statement insertPassage(m_db, "INSERT INTO passages(file, page, heading, text) VALUES (?1, ?2, ?3, ?4)");
    Statement terms(m_db, "INSERT INTO passage_terms(rowid, body, title) VALUES (?1, ?2, ?3)");
    for (const Passage &passage : passages) {
        insertPassage.reset();
        insertPassage.bind(1, fileId).bind(2, passage.page).bind(3, passage.heading).bind(4, passage.text).run();
        const qint64 passageId = sqlite3_last_insert_rowid(m_db);
        terms.reset();
        terms.bind(1, passageId)
            .bind(2, FrenchTerms::indexText(passage.text))
            .bind(3, FrenchTerms::indexText(passage.heading + QLatin1Char(' ') + fileName))
            .run();
    }
    exec("COMMIT");
}

void PassageIndex::removeFile(qint64 folderId, const QString &path)
{
    ++m_writes;
    exec("BEGIN");
    Statement(m_db, "DELETE FROM files WHERE folder = ?1 AND path = ?2").bind(1, folderId).bind(2, path).run();
    exec("COMMIT");
}

QList<PassageHit> PassageIndex::search(const QString &question, qint64 folderId, int limit) const
{
    QList<PassageHit> hits;
    const QString query = FrenchTerms::matchQuery(question);
    if (query.isEmpty() || limit <= 0)
        return hits;
    // The body counts twice as much as the heading and file name.
    Statement statement(m_db, R"SQL(
        SELECT p.id, f.path, p.page, p.heading, p.text, bm25(passage_terms, 1.0, 0.5) AS score
        FROM passage_terms JOIN passages p ON p.id = passage_terms.rowid JOIN files f ON f.id = p.file
        WHERE passage_terms MATCH ?1 AND (?2 = 0 OR f.folder = ?2)
        ORDER BY score LIMIT ?3)SQL");
    statement.bind(1, query).bind(2, folderId).bind(3, limit);
    while (statement.step()) {
        hits << PassageHit{statement.integer(0), statement.text(1),
                           Passage{int(statement.integer(2)), statement.text(3), statement.text(4)},
                           statement.real(5)};
    }
    return hits;
}

QList<PassageText> PassageIndex::passagesWithoutVector(const QString &model, qint64 folderId, int limit) const
{
    QList<PassageText> list;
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
        const bool replaces = before.text(1) == model;
        insert.reset();
        const QByteArray bytes(reinterpret_cast<const char *>(vector.vector.constData()),
                               vector.vector.size() * qsizetype(sizeof(float)));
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
        m_vectors->values.resize(m_vectors->values.size() + size_t(dimension));
        m_vectors->scales.push_back(
            quantiseVector(vector.vector.constData(), dimension, m_vectors->values.data() + m_vectors->values.size() - dimension));
    }
    exec("COMMIT");
    if (extend)
        m_vectors->writes = m_writes;
}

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
            std::memcpy(vector.data(), blob.data(), size_t(bytes));
            copy->ids.push_back(statement.integer(0));
            copy->folders.push_back(statement.integer(2));
            copy->values.resize(copy->values.size() + size_t(dimension));
            copy->scales.push_back(quantiseVector(vector.data(), dimension, copy->values.data() + copy->values.size() - dimension));
        }
        m_vectors = std::move(copy);
    }
}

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
        scored.push_back({copy.ids[row], float(dot) * copy.scales[row] * questionScale});
    }
    const auto better = [](const Scored &a, const Scored &b) {
        return a.similarity != b.similarity ? a.similarity > b.similarity : a.id < b.id;
    };
    const size_t kept = std::min(scored.size(), size_t(limit));
    std::partial_sort(scored.begin(), scored.begin() + qsizetype(kept), scored.end(), better);
    Statement passage(m_db, R"SQL(
        SELECT f.path, p.page, p.heading, p.text FROM passages p JOIN files f ON f.id = p.file WHERE p.id = ?1)SQL");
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
