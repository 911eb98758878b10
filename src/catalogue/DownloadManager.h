#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Why a download ended without a file: the user-facing French description, and the
// HTTP status when the server refused (AppError::httpStatus).
struct DownloadFailure
{
    QString description;
    int httpStatus = 0;
    // Trying again cannot help (not enough disk space): the download stops at once.
    bool final = false;
    // Stopped through its Cancellation.
    bool cancelled = false;
    // The whole file arrived but is not the one the Hub lists (size or SHA-256): its bytes
    // are gone, and one more download from the start may mend it.
    bool corrupt = false;

    // Stopped by a cancellation or by the application's quit.
    static DownloadFailure cancellation() { return {QStringLiteral("Téléchargement annulé."), 0, false, true}; }
};

// Lets the caller stop a running download. Lives on the main thread.
class DownloadCancellation : public QObject
{
    Q_OBJECT
public:
    void cancel()
    {
        if (m_cancelled)
            return;
        m_cancelled = true;
        Q_EMIT cancelled();
    }
    bool isCancelled() const { return m_cancelled; }

Q_SIGNALS:
    void cancelled();

private:
    bool m_cancelled = false;
};

// Fetches one large file to a destination. The body is written by a worker thread (a slow
// disk never stalls the window) to a hidden temporary file beside the destination (never
// into memory) and moved into place at the end, so the destination is either absent, left
// from before, or complete. An attempt cut short is resumed with a Range request on the
// next one, from the bytes already in the temporary file.
namespace DownloadManager {

using Progress = std::function<void(double)>;
// Bytes in hand (resumed ones included) and the whole file's size, -1 when unknown.
using ByteProgress = std::function<void(qint64 received, qint64 total)>;

struct Options
{
    // Attempts in a row that bring no new byte (0: no such limit); an attempt that moved the
    // file forward does not use one up, so a connection cut every few minutes still gets there.
    int attempts = 0;
    // The pause after a fruitless attempt, doubled after each further one up to the longest:
    // 2, 4, 8 … 60 s while the link is down.
    std::chrono::milliseconds retryPause{2000};
    std::chrono::milliseconds longestRetryPause{60000};
    // With no new byte for this long, the download gives up (its bytes stay for a later one).
    std::chrono::milliseconds giveUpAfter = std::chrono::minutes(30);
    // Told when the next attempt is due, during each pause.
    std::function<void(const QDateTime &nextTry)> reconnecting = {};
    // A transfer that receives nothing for this long fails (one attempt).
    std::chrono::milliseconds stallTimeout{60000};
    // The file's size when known beforehand (the Hub lists it): the free space is checked
    // before any request, and a finished file of another size is not kept.
    qint64 expectedSize = -1;
    // Lower-case hex SHA-256 the finished file must have (the Hub's "lfs.sha256"); empty: not checked.
    QByteArray expectedSha256 = {};
    ByteProgress bytes = {};
    std::shared_ptr<DownloadCancellation> cancellation = {};
};

// Resolves to no value on success. Progress is reported on the main thread. A destination that
// already holds a file of the expected size is taken as it is; one of another size is replaced.
QCoro::Task<std::optional<DownloadFailure>> download(QUrl url, QString destination, Progress progress = {},
                                                      Options options = {});

// When the application quits: every running transfer stops and its thread is waited for, and
// every download resolves as cancelled once it resumes, keeping its bytes for the next launch.
// No download starts after it.
void stopAll();
bool stopped();

inline constexpr const char *temporaryPrefix = ".nimbrel-download-";
// The bytes of a download not yet complete: one name per destination, so a later download of
// the same file (another "Installer", the next launch) goes on from them. Its strong
// validator (ETag) is kept beside it, with partialValidatorSuffix.
inline constexpr const char *partialPrefix = ".nimbrel-partial-";
inline constexpr const char *partialValidatorSuffix = ".etag";
QString partialPath(const QString &destination);

// Tidies what downloads and imports cut short by a quit or a crash left anywhere under
// `directory` (regular files only; links are not followed): temporary files go, partial
// downloads older than a week go. Returns how many were removed.
int sweepLeftovers(const QString &directory, const QDateTime &now = QDateTime::currentDateTimeUtc());

// Free bytes of the file system that holds `path`, or would hold it (its nearest existing
// parent); -1 when unknown.
qint64 freeSpace(const QString &path);
// The refusal shown when `needed` bytes do not fit in `available`.
QString insufficientSpace(qint64 needed, qint64 available);
// "Fichier corrompu : somme de contrôle différente"
QString corruptFile();

} // namespace DownloadManager
