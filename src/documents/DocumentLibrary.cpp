/*
 * Keeps a set of folders indexed for search: it scans them, reads changed files into passages,
 * then computes a vector per passage when an embedding model is set. Triggers such as a new
 * folder, a watcher event, the periodic timer or a model change put folder ids in m_dirty and call
 * wake(), which starts work() unless it is already running. work() takes one folder at a time
 * through indexFolder(), reload() and embedFolder(), in that order. Index jobs are queued on a
 * single worker thread, while the coroutines change m_folders between awaits and must check after
 * each one that the library still exists.
 */
#include "documents/DocumentLibrary.h"

#include "catalogue/EmbeddingModels.h"
#include "core/AppPaths.h"
#include "documents/DocumentFormat.h"
#include "documents/DocumentReader.h"
#include "documents/EmbeddingEngine.h"
#include "documents/FolderScan.h"
#include "documents/HybridRanking.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLocale>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Passages embedded per request to the embedding engine and per write to the index.
constexpr int embeddingBatch = 32;
// Directories watched for changes, over all folders (each costs an inotify watch).
constexpr int mostWatchedDirectories = 2000;

} // namespace

QString DocumentFolder::name() const
{
    const QString base = QFileInfo(indexed.path).fileName();
    // A path such as "/" has no last component, so the full path is shown instead.
    return base.isEmpty() ? indexed.path : base;
}

// The first state that applies wins: missing, then files being indexed, then passages being
// embedded, then the totals.
QString DocumentFolder::statusLine() const
{
    const QLocale french(QLocale::French, QLocale::France);
    if (missing)
        return QStringLiteral("Dossier introuvable : son index est gardé jusqu'à son retour.");
    // A paused folder shows its progress only if it was interrupted midway, which works because
    // indexFolder() keeps done and total on a pause.
    if (indexing || (indexed.paused && total > 0 && done < total)) {
        const QString counts = QStringLiteral("%1 / %2 fichiers").arg(french.toString(done), french.toString(total));
        return (indexed.paused ? QStringLiteral("En pause : ") : QStringLiteral("Indexation : ")) + counts;
    }
    if (embedding || (indexed.paused && toEmbed > 0 && embedded < toEmbed)) {
        const QString counts = QStringLiteral("%1 / %2 passages").arg(french.toString(embedded), french.toString(toEmbed));
        return (indexed.paused ? QStringLiteral("Recherche sémantique en pause : ") : QStringLiteral("Recherche sémantique : "))
               + counts;
    }
    // French takes the singular for 0 and 1, hence the tests on "> 1": "0 fichier · 1 passage",
    // but "2 fichiers".
    QString line = QStringLiteral("%1 fichier%2 · %3 passage%4")
                       .arg(french.toString(indexed.files), indexed.files > 1 ? QStringLiteral("s") : QString(),
                            french.toString(indexed.passages), indexed.passages > 1 ? QStringLiteral("s") : QString());
    if (indexed.problems > 0)
        line += QStringLiteral(" · %1 illisible%2").arg(french.toString(indexed.problems),
                                                         indexed.problems > 1 ? QStringLiteral("s") : QString());
    if (indexed.paused)
        line += QStringLiteral(" · en pause");
    return line;
}

// Queues a job for the index and returns its future. With one thread, jobs run in the order they
// were queued, so a read sees the writes queued before it. Callers capture the shared_ptr to the
// index rather than this, so a job never depends on the library's members.
template<typename Function>
auto DocumentLibrary::onIndexThread(Function function)
{
    return QtConcurrent::run(m_indexThread, std::move(function));
}

DocumentLibrary::DocumentLibrary(QString indexPath, QObject *parent)
    : QObject(parent)
    , m_indexPath(std::move(indexPath))
    , m_indexThread(new QThreadPool(this))
    , m_watcher(new QFileSystemWatcher(this))
    , m_settle(new QTimer(this))
    , m_periodic(new QTimer(this))
{
    // Every use of the index on one thread, off the interface's.
    m_indexThread->setMaxThreadCount(1);
    // A negative expiry keeps the idle thread alive, so successive jobs run on the same one.
    m_indexThread->setExpiryTimeout(-1);
    if (m_indexPath.isEmpty()) {
        const QString folder = QDir(AppPaths::support()).filePath(QStringLiteral("Documents"));
        QDir().mkpath(folder);
        // Only the default location is created and restricted to its owner; a path given by the
        // caller is used as it is.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_indexPath = folder + QStringLiteral("/index.sqlite");
    }
    QString why;
    m_index = PassageIndex::open(m_indexPath, &why);
    // Without an index the object stays usable: the entry points test m_index and do nothing or
    // return empty results.
    if (!m_index)
        m_failure = QStringLiteral("L'index des documents ne peut pas être ouvert : ") + why;

    m_settle->setSingleShot(true);
    // Each change restarts this delay, so a burst is handled once: events at 0, 1 and 2.5 seconds
    // lead to a single wake at 4.5.
    m_settle->setInterval(2000);
    connect(m_settle, &QTimer::timeout, this, &DocumentLibrary::wake);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, [this](const QString &path) {
        // No early exit, as a directory can lie inside several nested folders. The added slash
        // keeps "/docs-old" from matching "/docs".
        for (const DocumentFolder &folder : std::as_const(m_folders)) {
            if (path == folder.indexed.path || path.startsWith(folder.indexed.path + QLatin1Char('/')))
                m_dirty.insert(folder.indexed.id);
        }
        m_settle->start();
    });
    m_periodic->setInterval(std::chrono::minutes(15));
    connect(m_periodic, &QTimer::timeout, this, &DocumentLibrary::rescan);
}

DocumentLibrary::~DocumentLibrary()
{
    // Set first so that work stops at its next check. The wait then lets the queued index jobs
    // finish; coroutines still suspended find their QPointer null when resumed.
    m_stopping = true;
    m_indexThread->waitForDone();
}

// Returns a copy, so a coroutine can keep it across an await while reload() replaces m_folders.
std::optional<DocumentFolder> DocumentLibrary::folder(qint64 id) const
{
    for (const DocumentFolder &folder : m_folders) {
        if (folder.indexed.id == id)
            return folder;
    }
    return std::nullopt;
}

void DocumentLibrary::start()
{
    if (!m_index)
        return;
    m_periodic->start();
    starting();
}

// The list must be loaded before rescan(), which marks only the folders found in m_folders.
QCoro::Task<> DocumentLibrary::starting()
{
    QPointer<DocumentLibrary> self(this);
    QCoro::Task<> reloading = reload();
    co_await std::move(reloading);
    if (self)
        rescan();
}

// If work() is already running, wake() does nothing, but the ids stay in m_dirty and its loop
// picks them up.
void DocumentLibrary::rescan()
{
    for (const DocumentFolder &folder : std::as_const(m_folders))
        m_dirty.insert(folder.indexed.id);
    wake();
}

void DocumentLibrary::addFolder(const QString &path)
{
    // The path is made absolute and loses any trailing slash, because later prefix tests append
    // their own slash to it.
    if (m_index)
        adding(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

// Takes the path by value, since the coroutine outlives the caller's string.
QCoro::Task<> DocumentLibrary::adding(QString path)
{
    QPointer<DocumentLibrary> self(this);
    std::shared_ptr<PassageIndex> index = m_index;
    const QFuture<qint64> added = onIndexThread([index, path] { return index->addFolder(path); });
    const qint64 id = co_await added;
    if (!self)
        co_return;
    m_dirty.insert(id);
    QCoro::Task<> reloading = reload();
    // Must finish before wake(): work() drops an id that m_folders does not hold.
    co_await std::move(reloading);
    if (self)
        wake();
}

void DocumentLibrary::removeFolder(qint64 id)
{
    if (!m_index)
        return;
    m_dirty.remove(id);
    // The list changes at once and the deletion is queued behind pending index jobs. A running
    // indexFolder() or embedFolder() notices the missing entry at its next lookup and stops.
    m_folders.removeIf([id](const DocumentFolder &folder) { return folder.indexed.id == id; });
    Q_EMIT foldersChanged();
    std::shared_ptr<PassageIndex> index = m_index;
    onIndexThread([index, id] { index->removeFolder(id); });
    watch();
}

void DocumentLibrary::setPaused(qint64 id, bool paused)
{
    if (!m_index)
        return;
    // Changed in memory first, because the indexing and embedding loops read this flag between
    // files and between batches; the index then stores it.
    updateFolder(id, [paused](DocumentFolder &folder) { folder.indexed.paused = paused; });
    std::shared_ptr<PassageIndex> index = m_index;
    onIndexThread([index, id, paused] { index->setPaused(id, paused); });
    if (!paused) {
        // work() discards the id of a paused folder, so resuming has to mark it again.
        m_dirty.insert(id);
        wake();
    }
}

// Lists the files whose reading failed, recognised by the non-empty problem text that
// indexFolder() stored with them.
QCoro::Task<QList<IndexedFile>> DocumentLibrary::problems(qint64 id)
{
    if (!m_index)
        co_return {};
    std::shared_ptr<PassageIndex> index = m_index;
    const QFuture<QList<IndexedFile>> listing = onIndexThread([index, id] { return index->files(id); });
    QList<IndexedFile> files = co_await listing;
    files.removeIf([](const IndexedFile &file) { return file.problem.isEmpty(); });
    co_return files;
}

// Combines nearest vectors with word matches when it can, and otherwise falls through to words
// alone. The model is copied at the start, so the vector key stays the same through the awaits.
QCoro::Task<QList<PassageHit>> DocumentLibrary::search(QString question, qint64 folderId, int limit)
{
    if (!m_index)
        co_return {};
    std::shared_ptr<PassageIndex> index = m_index;
    QPointer<DocumentLibrary> self(this);
    QPointer<EmbeddingEngine> embedder = m_embedder;
    const std::optional<LocalModel> model = m_embeddingModel;
    if (embedder && model) {
        const QString key = EmbeddingModels::vectorKey(*model);
        const QFuture<int> counting = onIndexThread([index, key, folderId] { return index->vectorCount(key, folderId); });
        const int vectors = co_await counting;
        // With no vectors stored for this model and folder, embedding the question would be wasted
        // time.
        if (self && embedder && vectors > 0) {
            QCoro::Task<std::optional<QList<QList<float>>>> embedding =
                embedder->embed({EmbeddingModels::queryText(model->id, question)});
            const std::optional<QList<QList<float>>> query = co_await std::move(embedding);
            // One text was sent, so exactly one vector must come back; anything else leads to the
            // word search.
            if (self && query && query->size() == 1) {
                const QList<float> vector = query->first();
                const QFuture<QList<PassageHit>> searching = onIndexThread([index, question, key, vector, folderId, limit] {
                    // Both rankings go deeper than the limit, so a passage placed fairly well in
                    // each can still reach the fused result.
                    const int depth = qMax(limit, HybridRanking::candidates);
                    return HybridRanking::fuse({index->nearest(key, vector, folderId, depth),
                                                index->search(question, folderId, depth)},
                                               limit);
                });
                co_return co_await searching;
            }
        }
        if (!self)
            co_return {};
    }
    // Words alone: no embedding model, no vectors yet, or the engine failed.
    const QFuture<QList<PassageHit>> searching =
        onIndexThread([index, question, folderId, limit] { return index->search(question, folderId, limit); });
    co_return co_await searching;
}

// Engine and model may be set in either order, since each setter passes the current model on to
// the engine. A null engine turns embedding off.
void DocumentLibrary::setEmbeddingEngine(EmbeddingEngine *engine)
{
    m_embedder = engine;
    if (m_embedder)
        m_embedder->setModel(m_embeddingModel);
}

void DocumentLibrary::setEmbeddingModel(std::optional<LocalModel> model)
{
    // Without this, setting the same model again would reset the progress and rescan every folder.
    if (model == m_embeddingModel)
        return;
    m_embeddingModel = std::move(model);
    if (m_embedder)
        m_embedder->setModel(m_embeddingModel);
    // These counts belong to the previous model. An embedFolder() still running sees that the
    // model changed and leaves its loop.
    for (DocumentFolder &folder : m_folders) {
        folder.embedded = folder.toEmbed = 0;
        folder.embedding = false;
    }
    Q_EMIT foldersChanged();
    Q_EMIT embeddingModelChanged();
    // Every folder is looked at again: its files are known, its passages get the new vectors.
    rescan();
}

// Applies the change before returning, so callers may capture locals by reference. An unknown id
// changes nothing, yet the signal is still emitted.
void DocumentLibrary::updateFolder(qint64 id, const std::function<void(DocumentFolder &)> &change)
{
    for (DocumentFolder &folder : m_folders) {
        if (folder.indexed.id == id)
            change(folder);
    }
    Q_EMIT foldersChanged();
}

// Gives vectors to the passages of one folder that lack one for the current model. Each batch is
// stored before the next is read, so an interruption loses at most the batch in progress.
QCoro::Task<> DocumentLibrary::embedFolder(qint64 id)
{
    QPointer<DocumentLibrary> self(this);
    QPointer<EmbeddingEngine> embedder = m_embedder;
    const std::optional<LocalModel> model = m_embeddingModel;
    if (!embedder || !model)
        co_return;
    std::shared_ptr<PassageIndex> index = m_index;
    const QString key = EmbeddingModels::vectorKey(*model);
    // The folder's passages were just counted by the reload that follows its indexing.
    const std::optional<DocumentFolder> indexed = folder(id);
    // A folder removed meanwhile counts as 0 passages, so the loop below does not start.
    const int passages = indexed ? indexed->indexed.passages : 0;
    const QFuture<int> counting = onIndexThread([index, key, id] { return index->vectorCount(key, id); });
    const int vectors = co_await counting;
    if (!self || m_stopping)
        co_return;
    updateFolder(id, [vectors, passages](DocumentFolder &folder) {
        folder.embedded = vectors;
        folder.toEmbed = passages;
        folder.embedding = vectors < passages;
    });
    // Batch after batch until every passage has its vector.
    for (bool more = vectors < passages; more;) {
        // Looked up afresh for each batch, as the folder may have been paused or removed and the
        // model replaced during the awaits.
        const std::optional<DocumentFolder> now = folder(id);
        if (!now || now->indexed.paused || m_stopping || !embedder || m_embeddingModel != model)
            break;
        const QFuture<QList<PassageText>> reading =
            onIndexThread([index, key, id] { return index->passagesWithoutVector(key, id, embeddingBatch); });
        const QList<PassageText> batch = co_await reading;
        if (!self || m_stopping)
            co_return;
        // The normal way out: the loop variable never changes, so the loop ends through a break or
        // a return.
        if (batch.isEmpty() || !embedder)
            break;
        QStringList texts;
        for (const PassageText &passage : batch)
            texts << passage.text;
        QCoro::Task<std::optional<QList<QList<float>>>> embedding = embedder->embed(texts);
        const std::optional<QList<QList<float>>> vectors = co_await std::move(embedding);
        if (!self || m_stopping)
            co_return;
        // The model is compared again after the await, so vectors are not stored under the key of
        // a model that is no longer current.
        if (!vectors || vectors->size() != batch.size() || m_embeddingModel != model)
            break; // tried again at the next scan
        QList<PassageVector> stored;
        for (qsizetype i = 0; i < batch.size(); ++i)
            stored << PassageVector{batch.at(i).id, vectors->at(i)};
        const QFuture<void> writing = onIndexThread([index, key, stored] { index->storeVectors(key, stored); });
        co_await writing;
        if (!self)
            co_return;
        const int added = int(batch.size());
        // With 70 passages and none embedded, batches of 32, 32 and 6 move the count to 32, 64 and
        // 70.
        updateFolder(id, [added](DocumentFolder &folder) { folder.embedded = qMin(folder.toEmbed, folder.embedded + added); });
    }
    if (!self)
        co_return;
    // The two counts are kept, so statusLine() can still show how far a paused folder got.
    updateFolder(id, [](DocumentFolder &folder) { folder.embedding = false; });
}

// Keeps a single work() running at a time; it is harmless to call at any moment.
void DocumentLibrary::wake()
{
    if (!m_running && !m_dirty.isEmpty() && m_index)
        work();
}

QCoro::Task<> DocumentLibrary::reload()
{
    std::shared_ptr<PassageIndex> index = m_index;
    QPointer<DocumentLibrary> self(this);
    const QFuture<QList<IndexedFolder>> listing = onIndexThread([index] { return index->folders(); });
    const QList<IndexedFolder> stored = co_await listing;
    if (!self)
        co_return;
    QList<DocumentFolder> folders;
    for (const IndexedFolder &indexed : stored) {
        DocumentFolder folder;
        // Starts from the known entry to keep its progress fields, then replaces only the part
        // stored in the index.
        if (const std::optional<DocumentFolder> known = this->folder(indexed.id))
            folder = *known;
        folder.indexed = indexed;
        folders << folder;
    }
    // Emits the signal only when something differs, sparing listeners needless refreshes.
    if (folders != m_folders) {
        m_folders = folders;
        Q_EMIT foldersChanged();
    }
    watch();
}

void DocumentLibrary::watch()
{
    // Rebuilt from the folders' roots; subdirectories are added as scans find them.
    const QStringList watched = m_watcher->directories();
    QStringList roots;
    for (const DocumentFolder &folder : std::as_const(m_folders))
        roots << folder.indexed.path;
    QStringList stale;
    for (const QString &path : watched) {
        const bool inside = std::any_of(roots.begin(), roots.end(), [&path](const QString &root) {
            return path == root || path.startsWith(root + QLatin1Char('/'));
        });
        // Subdirectories of a removed folder go too, unless another folder still contains them.
        if (!inside)
            stale << path;
    }
    if (!stale.isEmpty())
        m_watcher->removePaths(stale);
    QStringList fresh;
    for (const QString &root : roots) {
        // A root that is absent now is skipped and gets its watch at a later reload, once it is
        // back.
        if (!watched.contains(root) && QFileInfo(root).isDir())
            fresh << root;
    }
    if (!fresh.isEmpty())
        m_watcher->addPaths(fresh);
}

QCoro::Task<> DocumentLibrary::work()
{
    // Set before the first await, so a wake() arriving meanwhile cannot start a second loop.
    m_running = true;
    QPointer<DocumentLibrary> self(this);
    while (self && !m_stopping && !m_dirty.isEmpty()) {
        const qint64 id = *std::min_element(m_dirty.begin(), m_dirty.end());
        // Removed before indexing rather than after: a change that arrives during the scan puts
        // the id back and earns another pass.
        m_dirty.remove(id);
        const std::optional<DocumentFolder> folder = this->folder(id);
        if (!folder || folder->indexed.paused)
            continue;
        QCoro::Task<> indexing = indexFolder(id, folder->indexed.path);
        co_await std::move(indexing);
        if (!self)
            co_return;
        QCoro::Task<> reloading = reload();
        // Needed before embedFolder(), which takes its passage count from the refreshed list.
        co_await std::move(reloading);
        if (!self)
            co_return;
        // Then the passages' vectors, when an embedding model is there.
        QCoro::Task<> embedding = embedFolder(id);
        co_await std::move(embedding);
        if (!self)
            co_return;
    }
    if (!self)
        co_return;
    if (m_embeddingModel && !m_stopping) {
        // The vectors into memory now, so the next question does not wait for them.
        std::shared_ptr<PassageIndex> index = m_index;
        const QString key = EmbeddingModels::vectorKey(*m_embeddingModel);
        // Queued without waiting for it; a question asked now has its index jobs run after this
        // one.
        onIndexThread([index, key] { index->prepareNearest(key); });
    }
    // There is no await between the loop's last test and this line, so no id can be added
    // unnoticed. It precedes the signal so that a listener can start new work.
    m_running = false;
    Q_EMIT idle();
}

// Brings the index in line with the disk for one folder: scan, watch new directories, drop
// vanished files, then read and store the changed ones one by one.
QCoro::Task<> DocumentLibrary::indexFolder(qint64 id, QString root)
{
    QPointer<DocumentLibrary> self(this);
    std::shared_ptr<PassageIndex> index = m_index;
    // Runs on the global pool rather than the index thread, so walking a large tree does not hold
    // up searches.
    const QFuture<FolderScan> scanning = QtConcurrent::run([root] { return FolderScan::of(root); });
    const FolderScan scan = co_await scanning;
    if (!self || m_stopping)
        co_return;
    updateFolder(id, [&scan](DocumentFolder &folder) { folder.missing = !scan.exists; });
    if (!scan.exists)
        co_return; // kept as it is: an unplugged disk must not cost its index
    {
        QStringList subdirectories;
        const QStringList watched = m_watcher->directories();
        for (const QString &directory : scan.directories) {
            // With 1990 directories already watched, at most 10 more are added. Those beyond the
            // cap are still covered by the periodic rescan.
            if (watched.size() + subdirectories.size() >= mostWatchedDirectories)
                break;
            if (!watched.contains(directory))
                subdirectories << directory;
        }
        if (!subdirectories.isEmpty())
            m_watcher->addPaths(subdirectories);
    }

    const QFuture<QList<IndexedFile>> listing = onIndexThread([index, id] { return index->files(id); });
    const QList<IndexedFile> known = co_await listing;
    if (!self || m_stopping)
        co_return;
    const FolderScan::Changes changes = scan.changesFrom(known);
    const QList<ScannedFile> &toRead = changes.toRead;
    const QStringList &gone = changes.gone;
    if (!gone.isEmpty()) {
        // Captures copies of the id and paths, and removes them all in one job.
        const QFuture<void> removing = onIndexThread([index, id, gone] {
            for (const QString &path : gone)
                index->removeFile(id, path);
        });
        co_await removing;
        if (!self || m_stopping)
            co_return;
    }

    updateFolder(id, [&toRead](DocumentFolder &folder) {
        folder.indexing = !toRead.isEmpty();
        folder.done = 0;
        folder.total = int(toRead.size());
    });
    for (const ScannedFile &file : toRead) {
        // A pause or removal stops the loop between files; what remains is worked out again by the
        // next scan.
        const std::optional<DocumentFolder> now = folder(id);
        if (!now || now->indexed.paused || m_stopping)
            break;
        updateFolder(id, [&file](DocumentFolder &folder) { folder.current = QFileInfo(file.path).fileName(); });
        QCoro::Task<DocumentText> reading = DocumentReader::read(file.path);
        DocumentText text = co_await std::move(reading);
        if (!self || m_stopping)
            co_return;
        // Nothing awaits between this check and the queueing below, so no write for a folder can
        // be queued after its removal.
        if (!folder(id))
            break; // removed while its file was read
        const QFuture<void> writing = onIndexThread([index, id, file, text = std::move(text)] {
            IndexedFile indexed;
            indexed.path = file.path;
            indexed.size = file.size;
            indexed.modified = file.modified;
            indexed.pages = text.pageCount;
            indexed.note = text.note;
            indexed.problem = text.problem.value_or(QString());
            // A file that could not be read is stored too, with its problem and no passages, so
            // that problems() can list it. Splitting also happens on the index thread.
            index->replaceFile(id, indexed, text.problem ? QList<Passage>() : PassageSplitter::split(text));
        });
        co_await writing;
        if (!self)
            co_return;
        updateFolder(id, [](DocumentFolder &folder) { ++folder.done; });
        if (m_stopping)
            break;
    }
    updateFolder(id, [](DocumentFolder &folder) {
        folder.indexing = false;
        folder.current.clear();
        // After a pause the counts stay, for instance 12 of 40, and statusLine() shows them;
        // otherwise they are cleared and it returns to the totals.
        if (!folder.indexed.paused)
            folder.done = folder.total = 0;
    });
}
