#include "catalogue/DownloadManager.h"

#include "catalogue/TransferWorker.h"
#include "core/FileFormat.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxyFactory>
#include <QStorageInfo>
#include <QThread>

namespace DownloadManager {

namespace {

// The attempts whose thread runs, and the signal that ends them all when the application quits.
struct Running
{
    TransferRelay stopAll;
    QList<QThread *> threads;
    bool stopped = false;
};

Running &running()
{
    static Running state;
    return state;
}

// One attempt on its own thread; resolves on the main thread once the worker has ended.
QCoro::Task<TransferWorker::Outcome> runAttempt(TransferWorker::Job job, Progress progress, Options options)
{
    auto outcome = std::make_shared<TransferWorker::Outcome>();
    QThread thread;
    thread.setObjectName(QStringLiteral("download"));
    auto *worker = new TransferWorker(std::move(job), outcome);
    worker->moveToThread(&thread);
    QObject::connect(&running().stopAll, &TransferRelay::done, worker, &TransferWorker::cancel);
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
    running().threads << &thread;
    if ((options.cancellation && options.cancellation->isCancelled()) || running().stopped)
        QMetaObject::invokeMethod(worker, &TransferWorker::cancel);
    // The worker's `finished` reaches the relay through the event loop, so it cannot fire
    // before this wait has begun.
    co_await qCoro(&relay, &TransferRelay::done);
    thread.wait();
    running().threads.removeOne(&thread);
    co_return std::move(*outcome);
}

qint64 partialSize(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() ? info.size() : 0;
}

QByteArray readValidator(const QString &partial)
{
    QFile file(partial + QLatin1String(DownloadManager::partialValidatorSuffix));
    return QFileInfo(partial).isFile() && file.open(QIODevice::ReadOnly) ? file.read(1024).trimmed() : QByteArray();
}

void removePartial(const QString &partial)
{
    QFile::remove(partial);
    QFile::remove(partial + QLatin1String(DownloadManager::partialValidatorSuffix));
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

void stopAll()
{
    Running &state = running();
    state.stopped = true;
    Q_EMIT state.stopAll.done();
    for (QThread *thread : std::as_const(state.threads))
        thread->wait();
}

bool stopped()
{
    return running().stopped;
}

QString partialPath(const QString &destination)
{
    const QFileInfo info(destination);
    return info.dir().filePath(QLatin1String(partialPrefix)
                               + QString::fromLatin1(QCryptographicHash::hash(info.fileName().toUtf8(),
                                                                              QCryptographicHash::Sha1)
                                                         .toHex()));
}

QCoro::Task<std::optional<DownloadFailure>> download(QUrl url, QString destination, Progress progress, Options options)
{
    // https_proxy, http_proxy and no_proxy, as every other program of the desktop.
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    if (running().stopped)
        co_return DownloadFailure::cancellation();
    const QFileInfo existing(destination);
    if (existing.isFile() && existing.size() > 0 && (options.expectedSize <= 0 || existing.size() == options.expectedSize)) {
        if (progress)
            progress(1.0);
        co_return std::nullopt;
    }
    // One name per file, for every attempt and every later download of it: each goes on from
    // what the previous ones kept.
    TransferWorker::Job job{url, destination, partialPath(destination), {}, options.stallTimeout, options.expectedSize};
    job.validator = readValidator(job.temporary);
    job.expectedSha256 = options.expectedSha256;
    if (options.expectedSize > 0) {
        const qint64 needed = options.expectedSize - std::min(partialSize(job.temporary), options.expectedSize);
        const qint64 available = freeSpace(destination);
        if (available >= 0 && available < needed)
            co_return DownloadFailure{insufficientSpace(needed, available), 0, true};
    }

    std::optional<DownloadFailure> failure;
    bool startedOver = false; // after a corrupt file, once
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    for (int fruitless = 0;;) {
        if (options.cancellation && options.cancellation->isCancelled())
            break;
        const qint64 before = partialSize(job.temporary);
        QCoro::Task<TransferWorker::Outcome> attempt = runAttempt(job, progress, options);
        TransferWorker::Outcome outcome = co_await std::move(attempt);
        failure = std::move(outcome.failure);
        if (!failure) {
            removePartial(job.temporary); // the validator left beside it
            if (progress)
                progress(1.0);
            co_return std::nullopt;
        }
        // Quitting: the bytes and their validator stay for the next launch.
        if (running().stopped)
            co_return DownloadFailure::cancellation();
        if (failure->final || failure->cancelled || (options.cancellation && options.cancellation->isCancelled()))
            break;
        if (failure->corrupt) {
            // The worker removed the bytes; their validator goes with them.
            removePartial(job.temporary);
            job.validator.clear();
            if (std::exchange(startedOver, true)) {
                failure->final = true;
                break;
            }
            sinceProgress.restart();
            continue;
        }
        if (outcome.validator)
            job.validator = *outcome.validator;
        if (partialSize(job.temporary) > before) {
            fruitless = 0;
            sinceProgress.restart();
        } else {
            ++fruitless;
        }
        if ((options.attempts > 0 && fruitless >= options.attempts)
            || std::chrono::milliseconds(sinceProgress.elapsed()) >= options.giveUpAfter)
            break;
        // 2, 4, 8 … s while nothing comes, up to the longest pause.
        std::chrono::milliseconds wait = options.retryPause;
        for (int i = 1; i < fruitless && wait < options.longestRetryPause; ++i)
            wait *= 2;
        wait = std::min(wait, std::max(options.longestRetryPause, options.retryPause));
        if (options.reconnecting)
            options.reconnecting(QDateTime::currentDateTime().addMSecs(wait.count()));
        QCoro::Task<> waiting = pause(wait, options.cancellation);
        co_await std::move(waiting);
    }
    // A cancellation, or a failure that trying again cannot mend (a full disk, a file the
    // server refuses), takes the bytes away; a link that stayed down keeps them for the next
    // download of the file.
    if (options.cancellation && options.cancellation->isCancelled())
        failure = DownloadFailure::cancellation();
    if (failure && (failure->cancelled || failure->final))
        removePartial(job.temporary);
    co_return failure;
}

int sweepLeftovers(const QString &directory, const QDateTime &now)
{
    int removed = 0;
    QDirIterator it(directory, {QLatin1String(temporaryPrefix) + QLatin1Char('*'), QLatin1String(partialPrefix) + QLatin1Char('*')},
                    QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // A partial download is kept a week for the next one to go on from it.
        if (it.fileName().startsWith(QLatin1String(partialPrefix)) && it.fileInfo().lastModified().secsTo(now) < 7 * 24 * 3600)
            continue;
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

QString corruptFile()
{
    return QStringLiteral("Fichier corrompu : somme de contrôle différente");
}

} // namespace DownloadManager
