#include "catalogue/DownloadManager.h"

#include "core/AppError.h"
#include "core/HttpStatus.h"
#include "core/NetworkErrors.h"

#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUuid>

#include <filesystem>
#include <memory>

namespace DownloadManager {

namespace {

// Removes the attempt's temporary file on every way out.
struct TemporaryFile
{
    QString path;
    ~TemporaryFile() { QFile::remove(path); }
};


constexpr qint64 readBufferBytes = 1024 * 1024;

QCoro::Task<std::optional<DownloadFailure>> attemptDownload(QUrl url, QString destination, Progress progress)
{
    const QFileInfo target(destination);
    if (!QDir().mkpath(target.path()))
        co_return DownloadFailure{QStringLiteral("Impossible de créer le dossier %1.").arg(target.path())};

    TemporaryFile temporary{target.dir().filePath(
        QLatin1String(temporaryPrefix) + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())};
    QFile file(temporary.path);
    // Each network read goes to disk as it is: no second copy through QFile's own buffer.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        co_return DownloadFailure{QStringLiteral("Impossible d'écrire %1 : %2").arg(temporary.path, file.errorString())};

    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    // Without a bound the network thread buffers whatever the disk has not taken yet: a
    // multi-gigabyte model would pile up in memory.
    reply->setReadBufferSize(readBufferBytes);

    bool writeFailed = false;
    qint64 written = 0;
    auto bodyIsWanted = [&reply] { return !HttpStatus::refused(reply.get()); };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
        const QByteArray data = reply->readAll();
        if (bodyIsWanted() && !writeFailed && file.write(data) != data.size())
            writeFailed = true;
        written += data.size();
    });
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(), [&](qint64 written, qint64 expected) {
        if (!progress || !bodyIsWanted())
            return;
        const qint64 total = qMax(expected, written);
        progress(total > 0 ? double(written) / double(total) : 0.0);
    });

    co_await reply.get();

    const QByteArray rest = reply->readAll();
    if (bodyIsWanted() && !rest.isEmpty() && file.write(rest) != rest.size())
        writeFailed = true;
    written += rest.size();
    const bool flushed = file.flush();
    file.close();

    if (const std::optional<int> status = HttpStatus::refused(reply.get())) {
        const AppError error = AppError::httpStatus(*status);
        co_return DownloadFailure{error.description(), error.status};
    }
    if (reply->error() != QNetworkReply::NoError)
        co_return DownloadFailure{NetworkErrors::describe(reply->error(), reply->errorString())};
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        co_return DownloadFailure{QStringLiteral("Réponse du serveur invalide.")};
    // A connection closed early is not always reported as an error: compare with the length
    // announced (the body arrives as sent unless the server compressed it).
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && !reply->hasRawHeader("Content-Encoding") && written != length.toLongLong())
        co_return DownloadFailure{QStringLiteral("Téléchargement incomplet : %1 octets reçus sur %2.")
                                      .arg(written)
                                      .arg(length.toLongLong())};
    if (writeFailed || !flushed)
        co_return DownloadFailure{QStringLiteral("Impossible d'écrire %1 : %2").arg(temporary.path, file.errorString())};

    // rename(2) replaces whatever is at the destination in one step.
    std::error_code error;
    std::filesystem::rename(QFile::encodeName(temporary.path).toStdString(),
                            QFile::encodeName(destination).toStdString(), error);
    if (error)
        co_return DownloadFailure{QStringLiteral("Impossible de placer le fichier %1 : %2")
                                      .arg(destination, QString::fromStdString(error.message()))};
    co_return std::nullopt;
}

} // namespace

QCoro::Task<std::optional<DownloadFailure>> download(QUrl url, QString destination, Progress progress, Options options)
{
    const QFileInfo existing(destination);
    if (existing.isFile() && existing.size() > 0) {
        if (progress)
            progress(1.0);
        co_return std::nullopt;
    }

    std::optional<DownloadFailure> failure;
    for (int attempt = 0; attempt < options.attempts; ++attempt) {
        if (attempt > 0)
            co_await QCoro::sleepFor(options.retryPause);
        QCoro::Task<std::optional<DownloadFailure>> attemptTask = attemptDownload(url, destination, progress);
        failure = co_await std::move(attemptTask);
        if (!failure) {
            if (progress)
                progress(1.0);
            co_return std::nullopt;
        }
    }
    co_return failure;
}

} // namespace DownloadManager
