#pragma once

#include "catalogue/LocalModel.h"
#include "documents/PassageIndex.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>

class EmbeddingEngine;
class QFileSystemWatcher;
class QThreadPool;
class QTimer;

// A folder as the "Documents" screen shows it: what the index holds, and the indexing under way.
struct DocumentFolder
{
    IndexedFolder indexed;
    bool missing = false;  // the folder is no longer there (unmounted disk, moved)
    bool indexing = false; // files are being read now
    int done = 0;          // of this round's files to read
    int total = 0;
    QString current;       // the file being read
    // Semantic search, when an embedding model is installed: the passages with a vector of it,
    // of all the folder's passages; `embedding` while vectors are being made.
    bool embedding = false;
    int embedded = 0;
    int toEmbed = 0;

    QString name() const;
    // "Indexation : 12 / 340 fichiers", "En pause : 12 / 340 fichiers", "312 fichiers · 4 820 passages",
    // "Recherche sémantique : 1 200 / 4 820 passages".
    QString statusLine() const;

    friend bool operator==(const DocumentFolder &, const DocumentFolder &) = default;
};

// The user's document folders and their full-text index (documents/index.sqlite in the data
// directory). Indexing runs in the background one file at a time: each file is read by the
// reader process and written in one transaction, so quitting or a crash loses at most the file
// being read, and the next launch goes on with the files not yet indexed. Files that are new,
// changed (size or time) or removed are found by a scan at start, when a watched folder changes,
// and every quarter of an hour.
class DocumentLibrary : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<DocumentFolder> folders READ folders NOTIFY foldersChanged)
public:
    // `indexPath` empty: documents/index.sqlite in the data directory.
    explicit DocumentLibrary(QString indexPath = {}, QObject *parent = nullptr);
    ~DocumentLibrary() override;

    QList<DocumentFolder> folders() const { return m_folders; }
    std::optional<DocumentFolder> folder(qint64 id) const;
    // Why the index could not be opened, in French; empty when it works.
    QString failure() const { return m_failure; }

    // Starts indexing what the index lists (the application calls it once at start).
    void start();
    void addFolder(const QString &path);
    // The folder's passages leave the index; its files on disk are untouched.
    void removeFolder(qint64 id);
    void setPaused(qint64 id, bool paused);
    // Looks for new, changed and removed files in every folder now.
    void rescan();
    // The files of a folder that could not be read, with why.
    QCoro::Task<QList<IndexedFile>> problems(qint64 id);
    // The passages that best answer `question` in one folder (0: all), best first: by their
    // words, and also by meaning (reciprocal rank fusion) when the embedding model has vectors
    // for the folder.
    QCoro::Task<QList<PassageHit>> search(QString question, qint64 folderId, int limit);

    // The engine that turns texts into vectors; none leaves search to words alone.
    void setEmbeddingEngine(EmbeddingEngine *engine);
    // The installed embedding model (none: there is none); the folders' passages get its vectors
    // in the background, after their files are read.
    void setEmbeddingModel(std::optional<LocalModel> model);
    std::optional<LocalModel> embeddingModel() const { return m_embeddingModel; }
    // True while nothing is left to read (for tests and the smoke check).
    bool isIdle() const { return !m_running; }

Q_SIGNALS:
    void foldersChanged();
    void idle();
    void embeddingModelChanged();

private:
    QCoro::Task<> starting();
    QCoro::Task<> adding(QString path);
    QCoro::Task<> work();
    QCoro::Task<> indexFolder(qint64 id, QString path);
    QCoro::Task<> embedFolder(qint64 id);
    void updateFolder(qint64 id, const std::function<void(DocumentFolder &)> &change);
    QCoro::Task<> reload();
    void wake();
    void watch();
    template<typename Function>
    auto onIndexThread(Function function);

    QString m_indexPath;
    QString m_failure;
    std::shared_ptr<PassageIndex> m_index;
    QThreadPool *m_indexThread;
    QList<DocumentFolder> m_folders;
    QSet<qint64> m_dirty;
    bool m_running = false;
    bool m_stopping = false;
    QFileSystemWatcher *m_watcher;
    QTimer *m_settle;
    QTimer *m_periodic;
    QPointer<EmbeddingEngine> m_embedder;
    std::optional<LocalModel> m_embeddingModel;
};
