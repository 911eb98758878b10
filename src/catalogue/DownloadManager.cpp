#include "catalogue/DownloadManager.h"

#include "catalogue/TransferWorker.h"
#include "core/FileFormat.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxyFactory>
#include <QStorageInfo>
#include <QThread>
#include <QUuid>

namespace DownloadManager {

namespace {

// One attempt on its own thread; resolves on the main thread once the worker has ended.
QCoro::Task<TransferWorker::Outcome> runAttempt(TransferWorker::Job job, Progress progress, Options options)
{
    auto outcome = std::make_shared<TransferWorker::Outcome>();
    QThread thread;
    thread.setObjectName(QStringLiteral("download"));
    auto *worker = new TransferWorker(std::move(job), outcome);
    worker->moveToThread(&thread);
    TransferRelay relay;
    QObject::connect(&thread, &QThread::started, worker, &TransferWorker::start);
    QObject::connect(worker, &TransferWorker::finished, &relay, &TransferRelay::done, Qt::QueuedConnection);
    QObject::connect(worker, &TransferWorker::progressed, &relay, [&progress, &options](qint64 received, qint64 total) {
        if (options.bytes)
            options.bytes(received, total);
        if (!progress)
            return;
        const qint64 whole = qMax(total, received);
        progress(whole > 0 ? double(received) / double(whole) : 0.0);
    }, Qt::QueuedConnection);
    if (options.cancellation)
        QObject::connect(options.cancellation.get(), &DownloadCancellation::cancelled, worker, &TransferWorker::cancel);

    thread.start();
    if (options.cancellation && options.cancellation->isCancelled())
        QMetaObject::invokeMethod(worker, &TransferWorker::cancel);
    // The worker's `finished` reaches the relay through the event loop, so it cannot fire
    // before this wait has begun.
    co_await qCoro(&relay, &TransferRelay::done);
    thread.wait();
    co_return std::move(*outcome);
}

qint64 partialSize(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() ? info.size() : 0;
}

// The pause between two attempts; a cancellation ends it at once.
QCoro::Task<> pause(std::chrono::milliseconds duration, std::shared_ptr<DownloadCancellation> cancellation)
{
    if (!cancellation) {
        co_await QCoro::sleepFor(duration);
        co_return;
    }
    if (cancellation->isCancelled())
        co_return;
    co_await qCoro(cancellation.get(), &DownloadCancellation::cancelled, duration);
}

} // namespace

QCoro::Task<std::optional<DownloadFailure>> download(QUrl url, QString destination, Progress progress, Options options)
{
    // https_proxy, http_proxy and no_proxy, as every other program of the desktop.
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    const QFileInfo existing(destination);
    if (existing.isFile() && existing.size() > 0) {
        if (progress)
            progress(1.0);
        co_return std::nullopt;
    }
    if (options.expectedSize > 0) {
        const qint64 available = freeSpace(destination);
        if (available >= 0 && available < options.expectedSize)
            co_return DownloadFailure{insufficientSpace(options.expectedSize, available), 0, true};
    }

    // One name for every attempt: the next one resumes from what this one kept.
    TransferWorker::Job job{url, destination,
                            QFileInfo(destination).dir().filePath(QLatin1String(temporaryPrefix)
                                                                  + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()),
                            {}, options.stallTimeout, options.expectedSize};

    std::optional<DownloadFailure> failure;
    for (int fruitless = 0; fruitless < options.attempts;) {
        if (options.cancellation && options.cancellation->isCancelled())
            break;
        const qint64 before = partialSize(job.temporary);
        QCoro::Task<TransferWorker::Outcome> attempt = runAttempt(job, progress, options);
        TransferWorker::Outcome outcome = co_await std::move(attempt);
        failure = std::move(outcome.failure);
        if (!failure) {
            if (progress)
                progress(1.0);
            co_return std::nullopt;
        }
        if (failure->final || failure->cancelled || (options.cancellation && options.cancellation->isCancelled()))
            break;
        if (outcome.validator)
            job.validator = *outcome.validator;
        fruitless = partialSize(job.temporary) > before ? 0 : fruitless + 1;
        if (fruitless < options.attempts) {
            QCoro::Task<> waiting = pause(options.retryPause, options.cancellation);
            co_await std::move(waiting);
        }
    }
    QFile::remove(job.temporary);
    if (options.cancellation && options.cancellation->isCancelled())
        failure = DownloadFailure{QStringLiteral("Téléchargement annulé."), 0, false, true};
    co_return failure;
}

int sweepLeftovers(const QString &directory)
{
    int removed = 0;
    QDirIterator it(directory, {QLatin1String(temporaryPrefix) + QLatin1Char('*')},
                    QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFile::remove(path))
            ++removed;
    }
    return removed;
}

qint64 freeSpace(const QString &path)
{
    QFileInfo info(path);
    while (!info.exists() && !info.isRoot()) {
        const QString parent = info.absolutePath();
        if (parent == info.absoluteFilePath())
            break;
        info = QFileInfo(parent);
    }
    const QStorageInfo storage(info.absoluteFilePath());
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

QString insufficientSpace(qint64 needed, qint64 available)
{
    return QStringLiteral("Espace disque insuffisant : il faut %1 et il ne reste que %2 de libre.")
        .arg(FileFormat::bytes(needed), FileFormat::bytes(available));
}

} // namespace DownloadManager
