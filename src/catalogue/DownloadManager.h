#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

// Why a download ended without a file: the user-facing French description, and the
// HTTP status when the server refused (AppError::httpStatus).
struct DownloadFailure
{
    QString description;
    int httpStatus = 0;
};

// Fetches one large file to a destination, streaming the body to a hidden temporary file
// beside it (never into memory) and moving it into place at the end, so the destination is
// either absent, left from before, or complete. Up to three attempts.
namespace DownloadManager {

using Progress = std::function<void(double)>;

struct Options
{
    int attempts = 3;
    std::chrono::milliseconds retryPause{2000};
};

// Resolves to no value on success. Progress fractions are reported on the main thread.
QCoro::Task<std::optional<DownloadFailure>> download(QUrl url, QString destination, Progress progress = {},
                                                      Options options = {});

inline constexpr const char *temporaryPrefix = ".nimbrel-download-";

} // namespace DownloadManager
