#include "catalogue/TransferWorker.h"

#include "core/AppError.h"
#include "core/HttpStatus.h"
#include "core/NetworkErrors.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>

namespace {

// Without a bound the network thread buffers whatever the disk has not taken yet: a
// multi-gigabyte model would pile up in memory.
constexpr qint64 readBufferBytes = 1024 * 1024;
constexpr qint64 progressIntervalMs = 50;
constexpr qint64 writebackStep = 32 * 1024 * 1024;

// "bytes 100-999/1000" → {100, 1000} (total -1 for "*"); no value when the header is missing
// or malformed.
std::optional<std::pair<qint64, qint64>> contentRange(const QByteArray &header)
{
    static const QRegularExpression form(QStringLiteral(R"(^\s*bytes\s+(\d+)-\d+/(\d+|\*)\s*$)"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(header));
    if (!match.hasMatch())
        return std::nullopt;
    const qint64 total = match.captured(2) == QLatin1String("*") ? -1 : match.captured(2).toLongLong();
    return std::pair(match.captured(1).toLongLong(), total);
}

} // namespace

TransferWorker::TransferWorker(Job job, std::shared_ptr<Outcome> outcome)
    : m_job(std::move(job))
    , m_outcome(std::move(outcome))
{
}

TransferWorker::~TransferWorker() = default;

void TransferWorker::start()
{
    if (m_cancelled) {
        m_outcome->failure = DownloadFailure::cancellation();
        Q_EMIT finished();
        deleteLater();
        thread()->quit();
        return;
    }
    m_network = new QNetworkAccessManager(this);
    const QFileInfo partial(m_job.temporary);
    m_offset = partial.isFile() ? partial.size() : 0;

    QNetworkRequest request(m_job.url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(int(m_job.stallTimeout.count()));
    if (m_offset > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_offset) + '-');
        // Should the file have changed since, the server answers 200 with all of it.
        if (!m_job.validator.isEmpty())
            request.setRawHeader("If-Range", m_job.validator);
    }
    m_reply.reset(m_network->get(request));
    m_reply->setReadBufferSize(readBufferBytes);
    connect(m_reply.get(), &QNetworkReply::readyRead, this, &TransferWorker::onReadyRead);
    connect(m_reply.get(), &QNetworkReply::downloadProgress, this, &TransferWorker::onProgress);
    connect(m_reply.get(), &QNetworkReply::finished, this, &TransferWorker::onFinished);
}

void TransferWorker::cancel()
{
    m_cancelled = true;
    if (m_reply && m_reply->isRunning())
        abortWith(DownloadFailure::cancellation());
}

void TransferWorker::abortWith(DownloadFailure failure)
{
    if (!m_abortReason)
        m_abortReason = std::move(failure);
    m_wanted = false;
    m_reply->abort();
}

// Decides, once the final answer's head is in, whether its body is the file: where it
// goes (appended to the bytes kept, or from the start) and whether it fits on the disk.
// The destination's directory is created only now, for an answer worth keeping.
void TransferWorker::begin()
{
    m_begun = true;
    // No answer at all (refused, unreachable, closed before a word): the bytes kept, their
    // validator and the folders stay exactly as they are.
    if (!m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return;
    if (const std::optional<int> status = HttpStatus::refused(m_reply.get())) {
        // The bytes kept do not match the file any more: the next attempt starts over.
        if (*status == 416)
            QFile::remove(m_job.temporary);
        return;
    }
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    bool append = false;
    if (status == 206 && m_offset > 0) {
        const std::optional<std::pair<qint64, qint64>> range = contentRange(m_reply->rawHeader("Content-Range"));
        if (!range || range->first != m_offset) {
            QFile::remove(m_job.temporary);
            abortWith(DownloadFailure{QStringLiteral("Réponse partielle inattendue du serveur.")});
            return;
        }
        // Another size than the Hub lists: the bytes kept may belong to another version of
        // the file, and the two must never be joined.
        if (m_job.expectedSize > 0 && range->second >= 0 && range->second != m_job.expectedSize) {
            QFile::remove(m_job.temporary);
            abortWith(DownloadFailure{
                QStringLiteral("Le fichier a changé sur le serveur : le téléchargement reprend depuis le début.")});
            return;
        }
        append = true;
    } else {
        m_offset = 0; // a whole answer: start over
    }

    if (length.isValid())
        m_total = m_offset + length.toLongLong();
    else if (m_job.expectedSize > 0)
        m_total = m_job.expectedSize;
    if (m_total > 0) {
        const qint64 needed = m_total - m_offset;
        const qint64 available = DownloadManager::freeSpace(m_job.destination);
        if (available >= 0 && available < needed) {
            abortWith(DownloadFailure{DownloadManager::insufficientSpace(needed, available), 0, true});
            return;
        }
    }

    const QString directory = QFileInfo(m_job.destination).path();
    if (!QDir().mkpath(directory)) {
        abortWith(DownloadFailure{QStringLiteral("Impossible de créer le dossier %1.").arg(directory)});
        return;
    }
    if (!append) {
        m_job.digest->hash.reset();
        m_job.digest->bytes = 0;
    } else if (!m_job.expectedSha256.isEmpty() && !hashKeptBytes()) {
        QFile::remove(m_job.temporary);
        abortWith(DownloadFailure{QStringLiteral("Impossible de relire %1.").arg(m_job.temporary)});
        return;
    }
    m_file.setFileName(m_job.temporary);
    // Each network read goes to disk as it is: no second copy through QFile's own buffer.
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered
                                     | (append ? QIODevice::Append : QIODevice::Truncate);
    if (!m_file.open(mode)) {
        abortWith(DownloadFailure{
            QStringLiteral("Impossible d'écrire %1 : %2").arg(m_job.temporary, m_file.errorString())});
        return;
    }
    // The validator of the bytes kept goes beside them at once: should the application quit or
    // crash before the end, the next launch resumes only the same version of the file.
    const QByteArray etag = m_reply->rawHeader("ETag");
    m_outcome->validator = etag.startsWith("W/") ? QByteArray() : etag;
    QFile validator(m_job.temporary + QLatin1String(DownloadManager::partialValidatorSuffix));
    if (m_outcome->validator->isEmpty())
        validator.remove();
    else if (validator.open(QIODevice::WriteOnly | QIODevice::Truncate))
        validator.write(*m_outcome->validator);
    m_wanted = true;
}

void TransferWorker::onReadyRead()
{
    if (!m_begun)
        begin();
    if (!m_reply->isOpen()) // aborted just now
        return;
    const QByteArray data = m_reply->readAll();
    if (!m_wanted || m_writeFailed)
        return;
    if (!write(data))
        abortWith(writeFailure());
}

bool TransferWorker::write(const QByteArray &data)
{
    errno = 0;
    if (m_file.write(data) != data.size()) {
        m_writeFailed = true;
        m_writeErrno = errno;
        return false;
    }
    if (!m_job.expectedSha256.isEmpty()) {
        m_job.digest->hash.add(data);
        m_job.digest->bytes += data.size();
    }
    m_written += data.size();
    // The disk starts writing each piece while the next ones arrive, so the sync before the
    // rename waits for the last piece only, not for the whole model at once.
    if (m_written - m_writebackFrom >= writebackStep) {
        ::sync_file_range(m_file.handle(), m_offset + m_writebackFrom, m_written - m_writebackFrom, SYNC_FILE_RANGE_WRITE);
        m_writebackFrom = m_written;
    }
    return true;
}

// A resumed body goes on from the bytes kept: the hash must cover them first. The digest
// of the previous attempt covers them already unless the download began before this launch.
bool TransferWorker::hashKeptBytes()
{
    Digest &digest = *m_job.digest;
    if (digest.bytes == m_offset)
        return true;
    digest.hash.reset();
    digest.bytes = 0;
    QFile kept(m_job.temporary);
    if (!kept.open(QIODevice::ReadOnly))
        return false;
    QByteArray buffer(int(readBufferBytes), Qt::Uninitialized);
    while (digest.bytes < m_offset) {
        const qint64 read = kept.read(buffer.data(), qMin<qint64>(buffer.size(), m_offset - digest.bytes));
        if (read <= 0)
            return false;
        digest.hash.add(QByteArrayView(buffer.constData(), read));
        digest.bytes += read;
    }
    return true;
}

// The whole file is in the temporary file: it is the one the Hub lists, or it goes.
std::optional<DownloadFailure> TransferWorker::checkWhole()
{
    const qint64 size = m_offset + m_written;
    // The server announced another length than the Hub lists: its file is not that one, and
    // asking again for the rest would never end.
    const bool announcedOther = m_total > 0 && m_job.expectedSize > 0 && m_total != m_job.expectedSize;
    if (m_job.expectedSize > 0 && size < m_job.expectedSize && !announcedOther)
        return DownloadFailure{QStringLiteral("Téléchargement incomplet : %1 octets reçus sur %2.")
                                   .arg(size)
                                   .arg(m_job.expectedSize)};
    const bool sizeDiffers = announcedOther || (m_job.expectedSize > 0 && size != m_job.expectedSize);
    if (sizeDiffers || (!m_job.expectedSha256.isEmpty() && m_job.digest->hash.hex() != m_job.expectedSha256)) {
        QFile::remove(m_job.temporary);
        m_job.digest->hash.reset();
        m_job.digest->bytes = 0;
        DownloadFailure failure{DownloadManager::corruptFile()};
        failure.corrupt = true;
        return failure;
    }
    return std::nullopt;
}

void TransferWorker::onProgress(qint64 received, qint64 total)
{
    // Every socket read reports progress; the window needs a few reports a second, and each
    // one crosses to the main thread.
    if (!m_wanted || (m_reported.isValid() && m_reported.elapsed() < progressIntervalMs && received != total))
        return;
    m_reported.start();
    Q_EMIT progressed(m_offset + received, total > 0 ? m_offset + total : m_total);
}

DownloadFailure TransferWorker::writeFailure() const
{
    // A full disk shows as ENOSPC (Qt calls it a resource error); its text alone would read
    // "Unknown error".
    if (m_writeErrno == ENOSPC || m_file.error() == QFileDevice::ResourceError)
        return DownloadFailure{QStringLiteral("Impossible d'écrire %1 : espace disque insuffisant.")
                                   .arg(QFileInfo(m_job.destination).fileName()),
                               0, true};
    return DownloadFailure{QStringLiteral("Impossible d'écrire %1 : %2").arg(m_job.temporary, m_file.errorString())};
}

std::optional<DownloadFailure> TransferWorker::evaluate()
{
    if (!m_begun)
        begin(); // an empty body never signals readyRead
    if (m_abortReason)
        return m_abortReason;
    if (m_cancelled)
        return DownloadFailure::cancellation();

    if (m_wanted && m_reply->isOpen()) {
        const QByteArray rest = m_reply->readAll();
        if (!rest.isEmpty() && !write(rest))
            return writeFailure();
    }
    // On the disk before it takes the file's name: a power cut after "Installé" never leaves
    // an empty or short model registered.
    const bool flushed = !m_file.isOpen() || (m_file.flush() && ::fsync(m_file.handle()) == 0);
    m_file.close();

    if (const std::optional<int> status = HttpStatus::refused(m_reply.get())) {
        const AppError error = AppError::httpStatus(*status);
        // The server says no for good (not found, forbidden…); a time-out, "too many
        // requests" or a server error may pass.
        const bool lasting = *status >= 400 && *status < 500 && *status != 408 && *status != 429;
        return DownloadFailure{error.description(), error.status, lasting};
    }
    if (m_reply->error() != QNetworkReply::NoError)
        return DownloadFailure{NetworkErrors::describe(m_reply->error(), m_reply->errorString())};
    if (!m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return DownloadFailure{QStringLiteral("Réponse du serveur invalide.")};
    // A connection closed early is not always reported as an error: compare with the length
    // announced (the body arrives as sent unless the server compressed it).
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && !m_reply->hasRawHeader("Content-Encoding") && m_written != length.toLongLong())
        return DownloadFailure{QStringLiteral("Téléchargement incomplet : %1 octets reçus sur %2.")
                                   .arg(m_written)
                                   .arg(length.toLongLong())};
    if (!flushed)
        return writeFailure();
    if (std::optional<DownloadFailure> wrong = checkWhole())
        return wrong;

    // rename(2) replaces whatever is at the destination in one step.
    std::error_code error;
    std::filesystem::rename(QFile::encodeName(m_job.temporary).toStdString(),
                            QFile::encodeName(m_job.destination).toStdString(), error);
    if (error)
        return DownloadFailure{QStringLiteral("Impossible de placer le fichier %1 : %2")
                                   .arg(m_job.destination, QString::fromStdString(error.message()))};
    return std::nullopt;
}

void TransferWorker::onFinished()
{
    m_outcome->failure = evaluate();
    m_file.close();
    Q_EMIT finished();
    // Not the reply at once: this may run inside one of its own signals (an abort).
    deleteLater();
    thread()->quit();
}
