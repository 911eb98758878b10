/*
 * Keeps folders, their files and the files' passages in SQLite, and finds passages by their words.
 * open prepares the connection and the tables; replaceFile then writes a file's row, its passages
 * and their search terms, which search matches and joins back to the passages. Deletion runs down
 * from folder to file to passage through foreign keys, and a trigger clears the search terms.
 * Methods that change passages also raise m_writes, which tells the vector search that its copy in
 * memory is out of date.
 */
#include "documents/PassageIndex.h"

#include "documents/FrenchTerms.h"
#include "documents/PassageStore.h"

#include <QFile>

using PassageStore::Statement;

namespace {

// Version of the tables below; an index written by another version is rebuilt from the
// folders it lists (their files are read again). passage_vectors came later within version 1:
// created where it is missing, and ignored by a Nimbrel that does not know it.
constexpr int indexSchemaVersion = 1;

// A row of passage_terms has the id of its passage as rowid: search joins on it, and the trigger
// needs it because a virtual table cannot have a foreign key. passage_vectors is keyed by passage
// alone, so a passage holds one vector, of one model at a time. IF NOT EXISTS lets the whole
// script run at every opening.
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

} // namespace

// Takes ownership of `db`, which the destructor closes.
PassageIndex::PassageIndex(sqlite3 *db)
    : m_db(db)
{
}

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
    // Returns a null pointer to the caller of open; `error` may itself be null.
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return nullptr;
    };
    sqlite3 *db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    // A failed opening usually still yields a handle, which holds the message and has to be
    // closed; the message is copied first because it goes with the handle.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr) != SQLITE_OK) {
        const QString why = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        return fail(why);
    }
    // From here the index owns the connection, so an early return closes it. The messages below
    // are copied into a QString before that happens.
    std::unique_ptr<PassageIndex> index(new PassageIndex(db));
    // Waits up to five seconds for a lock held by another connection before giving up.
    sqlite3_busy_timeout(db, 5000);
    // WAL: a search reads while a file is being written; a crash leaves the last committed file.
    index->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
    // Read through a memory map: the vectors are read whole after a write, without a copy per page.
    index->exec("PRAGMA mmap_size = 1073741824;");
    // A new database has user_version 0, which leads to plain creation below. The inner block
    // finalises the statement before the tables are touched, and the same is done for the list of
    // folders: SQLite refuses to drop a table while a SELECT is still open.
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
        // The trigger goes first, then tables before those they refer to: with foreign keys on,
        // dropping a table first deletes its rows, which would otherwise cascade.
        index->exec("DROP TRIGGER IF EXISTS passage_gone; DROP TABLE IF EXISTS passage_terms;"
                    "DROP TABLE IF EXISTS passage_vectors; DROP TABLE IF EXISTS passages; DROP TABLE IF EXISTS files; DROP TABLE IF EXISTS folders;");
        if (!index->exec(indexSchema))
            return fail(QString::fromUtf8(sqlite3_errmsg(db)));
        for (const QString &folder : kept)
            index->addFolder(folder);
    } else if (!index->exec(indexSchema)) {
        // SQLite reads the file only when a statement needs it, so a file that is not a database
        // gets past the opening and is reported here.
        return fail(QString::fromUtf8(sqlite3_errmsg(db)));
    }
    index->exec(QByteArray("PRAGMA user_version = " + QByteArray::number(indexSchemaVersion)).constData());
    return index;
}

QList<IndexedFolder> PassageIndex::folders() const
{
    QList<IndexedFolder> list;
    // Counting in subqueries keeps a folder that has no files yet, with zeros, and stops files and
    // passages from multiplying each other's counts.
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
    // A path already there is ignored thanks to its UNIQUE constraint. The id is then read by
    // path, because an ignored insert does not set the last row id. 0 means the folder could not
    // be stored.
    Statement(m_db, "INSERT OR IGNORE INTO folders(path) VALUES (?1)").bind(1, path).run();
    Statement statement(m_db, "SELECT id FROM folders WHERE path = ?1");
    statement.bind(1, path);
    return statement.step() ? statement.integer(0) : 0;
}

void PassageIndex::removeFolder(qint64 folderId)
{
    // The cascade takes passages and vectors away, so the copy in memory must be seen as stale.
    ++m_writes;
    exec("BEGIN");
    Statement(m_db, "DELETE FROM folders WHERE id = ?1").bind(1, folderId).run();
    exec("COMMIT");
}

// Only the flag changes: m_writes stays as it is, and search does not look at the flag, so a
// paused folder's passages are still found.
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

// `file.id` and `file.passages` are not used: the row gets a new id and its passages are counted
// when files reads them. An empty list of passages still leaves the file's row, with its note and
// problem.
void PassageIndex::replaceFile(qint64 folderId, const IndexedFile &file, const QList<Passage> &passages)
{
    ++m_writes;
    exec("BEGIN IMMEDIATE");
    // Takes the old passages, terms and vectors along, so the new passages start without vectors.
    Statement(m_db, "DELETE FROM files WHERE folder = ?1 AND path = ?2").bind(1, folderId).bind(2, file.path).run();
    Statement insertFile(m_db, R"SQL(
        INSERT INTO files(folder, path, size, modified, pages, note, problem) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7))SQL");
    insertFile.bind(1, folderId).bind(2, file.path).bind(3, file.size).bind(4, file.modified).bind(5, file.pages);
    insertFile.bind(6, file.note).bind(7, file.problem);
    // Fails for instance when the folder is gone, since the foreign key refuses the row; the
    // rollback also undoes the deletion above.
    if (!insertFile.run()) {
        exec("ROLLBACK");
        return;
    }
    const qint64 fileId = sqlite3_last_insert_rowid(m_db);
    // "notes/2024/plan.pdf" gives "plan.pdf". It is indexed in the title of every passage, so a
    // question that names the file can find them.
    const QString fileName = file.path.section(QLatin1Char('/'), -1);
    Statement insertPassage(m_db, "INSERT INTO passages(file, page, heading, text) VALUES (?1, ?2, ?3, ?4)");
    Statement terms(m_db, "INSERT INTO passage_terms(rowid, body, title) VALUES (?1, ?2, ?3)");
    for (const Passage &passage : passages) {
        insertPassage.reset();
        insertPassage.bind(1, fileId).bind(2, passage.page).bind(3, passage.heading).bind(4, passage.text).run();
        // Read before the insert into passage_terms, which may change the last row id.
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
    // A negative LIMIT means no limit to SQLite, so it must not reach the query.
    if (query.isEmpty() || limit <= 0)
        return hits;
    // The body counts twice as much as the heading and file name.
    Statement statement(m_db, R"SQL(
        SELECT p.id, f.path, p.page, p.heading, p.text, bm25(passage_terms, 1.0, 0.5) AS score
        FROM passage_terms JOIN passages p ON p.id = passage_terms.rowid JOIN files f ON f.id = p.file
        WHERE passage_terms MATCH ?1 AND (?2 = 0 OR f.folder = ?2)
        ORDER BY score LIMIT ?3)SQL");
    statement.bind(1, query).bind(2, folderId).bind(3, limit);
    // bm25 gives lower numbers to better matches, hence the ascending order in the query.
    while (statement.step()) {
        hits << PassageHit{statement.integer(0), statement.text(1),
                           Passage{int(statement.integer(2)), statement.text(3), statement.text(4)},
                           statement.real(5)};
    }
    return hits;
}
