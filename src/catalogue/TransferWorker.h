#pragma once

#include "catalogue/DownloadManager.h"

#include "core/Sha256.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

// One attempt of a download, run on a worker thread: request (with a Range when the
// temporary file already holds bytes), write the body to the temporary file, and move the
// file into place when it is complete. It deletes itself and ends its thread when done.
class TransferWorker : public QObject
{
    Q_OBJECT
public:
    // The SHA-256 of the first `bytes` bytes of the temporary file, carried from one attempt
    // to the next so a resumed download hashes only what it adds.
    struct Digest
    {
        Sha256 hash;
        qint64 bytes = 0;
    };

    struct Job
    {
        QUrl url;
        QString destination;
        QString temporary;
        QByteArray validator; // strong ETag seen by an earlier attempt, sent as If-Range
        std::chrono::milliseconds stallTimeout{60000};
        qint64 expectedSize = -1;
        QByteArray expectedSha256 = {}; // lower-case hex; empty: not checked
        std::shared_ptr<Digest> digest = std::make_shared<Digest>();
    };

    // Written by the worker before `finished`, read by the owner after it.
    struct Outcome
    {
        std::optional<DownloadFailure> failure;
        // The strong validator (ETag) of the answer whose body was kept; no value when no
        // answer's body was taken (the previous validator still describes the bytes kept).
        std::optional<QByteArray> validator;
    };

    TransferWorker(Job job, std::shared_ptr<Outcome> outcome);
    ~TransferWorker() override;

public Q_SLOTS:
    void start();
    void cancel();

Q_SIGNALS:
    void progressed(qint64 received, qint64 total);
    void finished();

private:
    void begin();
    void onReadyRead();
    void onProgress(qint64 received, qint64 total);
    void onFinished();
    void abortWith(DownloadFailure failure);
    std::optional<DownloadFailure> evaluate();
    DownloadFailure writeFailure() const;
    bool write(const QByteArray &data);
    bool hashKeptBytes();
    std::optional<DownloadFailure> checkWhole();

    Job m_job;
    std::shared_ptr<Outcome> m_outcome;
    QNetworkAccessManager *m_network = nullptr;
    std::unique_ptr<QNetworkReply> m_reply;
    QFile m_file;
    qint64 m_offset = 0;        // bytes kept from earlier attempts
    qint64 m_written = 0;       // body bytes of this reply
    qint64 m_writebackFrom = 0; // body bytes handed to the disk's writeback so far
    qint64 m_total = -1;        // whole file, when known
    bool m_begun = false;
    bool m_wanted = false;      // the body is the file (a 2xx we accepted)
    bool m_writeFailed = false;
    int m_writeErrno = 0;
    bool m_cancelled = false;
    std::optional<DownloadFailure> m_abortReason;
    QElapsedTimer m_reported;
};

// A main-thread object whose signal a coroutine awaits, fired through a queued connection
// from the worker thread.
class TransferRelay : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void done();
};
