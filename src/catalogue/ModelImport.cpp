// ModelStore: taking a GGUF file of the disk into the library.
#include "catalogue/ModelStore.h"
#include "core/Sha256.h"

#include "catalogue/DownloadManager.h"
#include "catalogue/GgufFile.h"
#include "core/SafePath.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// The size of one copying step, and also the free space under which a failed write is put down to
// a full disk.
constexpr qint64 copyBuffer = 1024 * 1024;

// Copies `from` into `to` on a thread of its own; the future gives the French reason of a
// failure, empty on success. `copied` counts the bytes written so far.
QFuture<QString> copyInBackground(QString from, QString to, std::shared_ptr<std::atomic<qint64>> copied)
{
    // The future is taken before the promise moves into the thread. That thread is detached and
    // works on its own copies and the shared counter, never on the store, so it may end after the
    // store is gone.
    QPromise<QString> promise;
    QFuture<QString> future = promise.future();
    promise.start();
    std::thread([promise = std::move(promise), from, to, copied]() mutable {
        // The partial file is removed before the promise finishes, so that the waiting
        // importFile() finds the folder without it and can remove the folder in turn.
        const auto fail = [&](const QString &reason) {
            QFile::remove(to);
            promise.addResult(reason);
            promise.finish();
        };
        QFile in(from);
        QFile out(to);
        if (!in.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("Lecture impossible de « %1 ».").arg(QFileInfo(from).fileName()));
        // Unbuffered, so that write() meets the disk's refusal itself; with QFile's buffer a full
        // disk could show only some steps later.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            return fail(QStringLiteral("Écriture impossible dans le dossier des modèles."));
        QByteArray buffer(copyBuffer, Qt::Uninitialized);
        while (true) {
            const qint64 read = in.read(buffer.data(), buffer.size());
            if (read < 0)
                return fail(QStringLiteral("Lecture interrompue de « %1 ».").arg(QFileInfo(from).fileName()));
            if (read == 0)
                break;
            // A short write counts as a failure, not as something to resume.
            if (out.write(buffer.constData(), read) != read) {
                const bool full = out.error() == QFileDevice::ResourceError
                                  || DownloadManager::freeSpace(to) < copyBuffer;
                return fail(full ? QStringLiteral("Importation impossible : espace disque insuffisant.")
                                 : QStringLiteral("Écriture impossible dans le dossier des modèles."));
            }
            copied->fetch_add(read);
        }
        out.close();
        // Closing can still bring out an error that no write() reported, so success is announced
        // only after it.
        if (out.error() != QFileDevice::NoError)
            return fail(QStringLiteral("Importation impossible : espace disque insuffisant."));
        promise.addResult(QString());
        promise.finish();
    }).detach();
    return future;
}

// SHA-256 of a whole file, empty when it cannot be read.
QByteArray fileSha256(const QString &path)
{
    // Read in pieces of 1 MiB, since a model may be larger than the memory. A read that fails
    // midway gives the empty result too, never the hash of a part.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    Sha256 hash;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (qint64 read; (read = file.read(buffer.data(), buffer.size())) != 0;) {
        if (read < 0)
            return {};
        hash.add(QByteArrayView(buffer.constData(), read));
    }
    return hash.hex();
}

// The first of `candidates` whose bytes are those of `path`, hashed on a thread of its own.
QFuture<int> sameContentInBackground(QString path, QStringList candidates)
{
    QPromise<int> promise;
    QFuture<int> future = promise.future();
    promise.start();
    std::thread([promise = std::move(promise), path, candidates]() mutable {
        const QByteArray wanted = fileSha256(path);
        int found = -1;
        // When `path` itself cannot be read, `wanted` is empty and nothing is compared; otherwise
        // a candidate that is unreadable as well would pass for the same content. The result is an
        // index into `candidates`, or -1.
        for (int i = 0; !wanted.isEmpty() && found < 0 && i < candidates.size(); ++i) {
            if (fileSha256(candidates.at(i)) == wanted)
                found = i;
        }
        promise.addResult(found);
        promise.finish();
    }).detach();
    return future;
}

} // namespace

QCoro::Task<> ModelStore::importFile(QString path)
{
    // m_importProgress is also the lock: negative when idle, from 0 up while an import runs. No
    // co_await stands between this test and the first time it is set to 0, so a second call cannot
    // slip in.
    if (m_importProgress >= 0)
        co_return; // one at a time
    const QFileInfo source(path);
    const QString name = source.fileName();
    // Both members are set before the signal, so a listener reads the idle state together with the
    // reason.
    const auto refuse = [this](const QString &message) {
        m_importProgress = -1;
        m_importError = message;
        Q_EMIT importChanged();
    };

    // Checked before anything is written: a regular file (a link to a device is not one),
    // one whole model, a GGUF header llama.cpp reads.
    if (!source.exists()) {
        // Tested apart from isFile(), which is false for a missing file as well, to give the right
        // message.
        refuse(QStringLiteral("Fichier introuvable : « %1 ».").arg(name));
        co_return;
    }
    if (!source.isFile()) {
        refuse(QStringLiteral("« %1 » n'est pas un fichier ordinaire.").arg(name));
        co_return;
    }
    if (GgufFile::isSplitPart(name)) {
        refuse(QStringLiteral("« %1 » n'est qu'une partie d'un modèle découpé en plusieurs fichiers : Nimbrel "
                              "importe les modèles d'un seul fichier.")
                   .arg(name));
        co_return;
    }
    QFile probe(path);
    // A file that cannot be opened gives an empty head, which goes through the same header test.
    const QByteArray head = probe.open(QIODevice::ReadOnly) ? probe.read(GgufFile::headerSize) : QByteArray();
    probe.close();
    if (const std::optional<QString> problem = GgufFile::headerProblem(head)) {
        refuse(QStringLiteral("« %1 » ne peut pas être importé : %2.").arg(name, *problem));
        co_return;
    }

    // The id and file name come from a name on the disk and are about to become paths. These are
    // the tests LocalModel::fromJson() makes, so a record refused here could not be read back from
    // the library either.
    const LocalModel record = GgufFile::importedRecord(name, source.size());
    if (!SafePath::isSafeRelativePath(record.id) || !SafePath::isSafeRelativePath(record.fileName)) {
        refuse(QStringLiteral("Nom de fichier refusé : « %1 ».").arg(name));
        co_return;
    }
    for (const LocalModel &entry : std::as_const(m_installed)) {
        if (entry.id == record.id) {
            refuse(QStringLiteral("« %1 » est déjà dans la bibliothèque.").arg(name));
            co_return;
        }
    }
    // Different ids can share one folder, since directoryName() turns "/" into "__".
    if (const std::optional<QString> other = folderConflict(record.id)) {
        refuse(QStringLiteral("Importation impossible : le dossier « %1 » sert déjà au modèle %2.")
                   .arg(LocalModel::directoryName(record.id), *other));
        co_return;
    }
    // A negative value means that the free space is unknown: the copy is then tried, and reports a
    // full disk itself.
    const qint64 available = DownloadManager::freeSpace(record.directory());
    if (available >= 0 && available < record.fileSize) {
        refuse(DownloadManager::insufficientSpace(record.fileSize, available));
        co_return;
    }

    // The same file under another name (or the same name in other letter cases) is not taken
    // twice: only entries of the very same size are hashed, which is rarely any.
    QList<LocalModel> sameSize;
    // Filled in step with `sameSize`, so that the index found among the paths also names the
    // entry. The size on the disk is compared as well as the recorded one, which leaves out
    // entries whose file is gone or has changed.
    QStringList sameSizeFiles;
    for (const LocalModel &entry : std::as_const(m_installed)) {
        if (entry.fileSize == record.fileSize && QFileInfo(entry.fileURL()).size() == record.fileSize) {
            sameSize << entry;
            sameSizeFiles << entry.fileURL();
        }
    }
    if (!sameSize.isEmpty()) {
        // Hashing large files takes a while: progress 0 shows the import as running and keeps a
        // second one out during the wait.
        m_importProgress = 0;
        m_importError.clear();
        Q_EMIT importChanged();
        // The store may be destroyed during the wait. The guard is then null, and no member may be
        // touched, not even through refuse(), which holds `this`.
        QPointer<ModelStore> guard(this);
        QFuture<int> comparing = sameContentInBackground(path, sameSizeFiles);
        const int same = co_await comparing;
        if (!guard)
            co_return;
        if (same >= 0) {
            refuse(QStringLiteral("« %1 » est déjà dans la bibliothèque : c'est le fichier de %2.")
                       .arg(name, sameSize.at(same).friendlyName()));
            co_return;
        }
    }

    // Noted before mkpath(), so that a failure removes only a folder this import made.
    const bool madeDirectory = !QFileInfo::exists(record.directory());
    QDir().mkpath(record.directory());
    // The copy gets a temporary name in the destination folder itself: the final name never stands
    // for half a file, and the rename stays within one folder instead of copying again.
    const QString temporary = QDir(record.directory())
                                  .filePath(QLatin1String(DownloadManager::temporaryPrefix)
                                            + QUuid::createUuid().toString(QUuid::WithoutBraces));
    m_importProgress = 0;
    m_importError.clear();
    Q_EMIT importChanged();

    // Shared with the copying thread, which may still be counting when this frame is gone.
    auto copied = std::make_shared<std::atomic<qint64>>(0);
    QPointer<ModelStore> self(this);
    QTimer progress;
    progress.setInterval(100);
    // At least 1, to keep the division below from dividing by zero.
    const qint64 total = std::max<qint64>(record.fileSize, 1);
    // The counter is polled ten times a second, so that m_importProgress is written on the store's
    // side only and never by the copying thread. With 1 GB copied of 4, it is 0.25.
    QObject::connect(&progress, &QTimer::timeout, this, [this, copied, total] {
        m_importProgress = double(copied->load()) / double(total);
        Q_EMIT importChanged();
    });
    progress.start();
    QFuture<QString> copying = copyInBackground(path, temporary, copied);
    const QString failure = co_await copying;
    if (!self)
        co_return;
    progress.stop();

    QString error = failure;
    // QFile::rename() does not replace an existing file: if the final name is taken, it fails, and
    // the temporary copy is removed.
    if (error.isEmpty() && !QFile::rename(temporary, record.fileURL())) {
        QFile::remove(temporary);
        error = QStringLiteral("Écriture impossible dans le dossier des modèles.");
    }
    // rmdir() removes an empty folder only, so files put there in the meantime survive.
    if (!error.isEmpty()) {
        if (madeDirectory)
            QDir(record.directory()).rmdir(QStringLiteral("."));
        refuse(error);
        co_return;
    }
    // The entry joins the list only once the file has its final name, so a failed import leaves no
    // trace in the library.
    m_installed.append(record);
    save();
    Q_EMIT installedChanged();
    // Back to idle before the last signals: a listener of imported() finds the entry saved and can
    // start the next import.
    m_importProgress = -1;
    Q_EMIT importChanged();
    Q_EMIT imported(record.id);
}
