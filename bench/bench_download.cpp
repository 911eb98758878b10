// Downloads 1 GiB from a loopback server through DownloadManager and through `curl -o`, in the
// same run, and prints the throughput ratio and how much the peak resident memory grew on
// Nimbrel's side. Goal: ratio >= 0.9, growth < 64 MiB.
// Then the same file cut three times by the server: DownloadManager resumes it, as does
// `curl -C -` run again after each cut. Goal: bytes received <= 1.01 x the size, throughput
// ratio >= 0.9.
// Then checked against the file's SHA-256: the CPU time of a plain transfer and of a checked
// one (goal: hashing adds < 5 %), and a checked download through three cuts and a 20 s
// refusal of every connection after the first cut (goal: bytes received <= 1.01 x the size).
#include "BenchSupport.h"

#include "catalogue/DownloadManager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>

#include <cstdio>
#include <sys/resource.h>

namespace {

// User and system time of this process, threads included, in seconds.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    constexpr qint64 size = qint64(1) << 30;
    const QString path = QStringLiteral("/bench/resolve/main/big.gguf");

    QProcess hub;
    // Two more copies of the file, each cut three times after `cut` bytes of an answer.
    constexpr qint64 cut = 300000000;
    const QString cutForNimbrel = QStringLiteral("/bench/resolve/main/cut-nimbrel.gguf");
    const QString cutForCurl = QStringLiteral("/bench/resolve/main/cut-curl.gguf");
    const QString cutAndRefused = QStringLiteral("/bench/resolve/main/cut-refused.gguf");
    QStringList arguments{QStringLiteral("--file"), path + QStringLiteral("=") + QString::number(size)};
    arguments << QStringLiteral("--file") << cutAndRefused + QStringLiteral("=") + QString::number(size) << QStringLiteral("--fault")
              << cutAndRefused + QStringLiteral("=cut:%1,times:3,refuse:20000").arg(cut);
    for (const QString &cutPath : {cutForNimbrel, cutForCurl})
        arguments << QStringLiteral("--file") << cutPath + QStringLiteral("=") + QString::number(size) << QStringLiteral("--fault")
                  << cutPath + QStringLiteral("=cut:%1,times:3").arg(cut);
    hub.start(QStringLiteral(NIMBREL_FAKE_HUB), arguments);
    if (!hub.waitForReadyRead(10000)) {
        std::fprintf(stderr, "fake hub did not start\n");
        return 1;
    }
    const QString endpoint = QString::fromUtf8(hub.readLine().trimmed()).section(QLatin1Char('='), 1);
    const QUrl url(endpoint + path);
    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/bench-download-XXXXXX"));

    // Three rounds, alternating which client goes first so neither always meets the other's
    // dirty pages; medians are reported.
    const QString nimbrelFile = dir.filePath(QStringLiteral("nimbrel.gguf"));
    const QString curlFile = dir.filePath(QStringLiteral("curl.gguf"));
    const qint64 before = Bench::peakResidentBytes();
    QList<double> nimbrelRuns;
    QList<double> curlRuns;
    for (int round = 0; round < 3; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((round + turn) % 2 == 0) {
                QElapsedTimer clock;
                clock.start();
                const std::optional<DownloadFailure> failure = QCoro::waitFor(DownloadManager::download(url, nimbrelFile));
                nimbrelRuns << clock.nsecsElapsed() / 1e9;
                if (failure || QFile(nimbrelFile).size() != size) {
                    std::fprintf(stderr, "download failed: %s\n", failure ? qPrintable(failure->description) : "wrong size");
                    return 1;
                }
                QFile::remove(nimbrelFile);
            } else {
                const double seconds = Bench::timeCurl({QStringLiteral("-sS"), QStringLiteral("-o"), curlFile, url.toString()});
                if (seconds < 0) {
                    std::fprintf(stderr, "curl failed\n");
                    return 1;
                }
                curlRuns << seconds;
                QFile::remove(curlFile);
            }
        }
    }
    const qint64 growth = Bench::peakResidentBytes() - before;

    // Resumed after three cuts. Bytes received are what this process read from its sockets
    // (rchar) and what curl says it downloaded, summed over its runs.
    DownloadManager::Options resuming;
    resuming.retryPause = std::chrono::milliseconds(0); // curl is run again at once too
    const qint64 readBefore = Bench::bytesRead();
    QElapsedTimer resumeClock;
    resumeClock.start();
    const std::optional<DownloadFailure> resumed =
        QCoro::waitFor(DownloadManager::download(QUrl(endpoint + cutForNimbrel), nimbrelFile, {}, resuming));
    const double nimbrelResumeSeconds = resumeClock.nsecsElapsed() / 1e9;
    const qint64 nimbrelReceived = Bench::bytesRead() - readBefore;
    if (resumed || QFile(nimbrelFile).size() != size) {
        std::fprintf(stderr, "resumed download failed: %s\n", resumed ? qPrintable(resumed->description) : "wrong size");
        return 1;
    }
    QFile::remove(nimbrelFile);

    qint64 curlReceived = 0;
    double curlResumeSeconds = 0;
    int curlAttempts = 0;
    for (; curlAttempts < 10 && QFile(curlFile).size() < size; ++curlAttempts) {
        QByteArray downloaded;
        QElapsedTimer clock;
        clock.start();
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-C"), QStringLiteral("-"), QStringLiteral("-w"),
                                            QStringLiteral("%{size_download}"), QStringLiteral("-o"), curlFile,
                                            endpoint + cutForCurl});
        curl.waitForFinished(600000);
        curlResumeSeconds += clock.nsecsElapsed() / 1e9;
        curlReceived += curl.readAllStandardOutput().trimmed().toLongLong();
    }
    QFile::remove(curlFile);

    // The same bytes as every file the hub generates at this size.
    QByteArray checksum;
    {
        if (const std::optional<DownloadFailure> failure = QCoro::waitFor(DownloadManager::download(url, nimbrelFile))) {
            std::fprintf(stderr, "download failed: %s\n", qPrintable(failure->description));
            return 1;
        }
        QFile file(nimbrelFile);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        file.open(QIODevice::ReadOnly);
        hash.addData(&file);
        checksum = hash.result().toHex();
        QFile::remove(nimbrelFile);
    }
    // CPU time of plain and checked transfers, alternated, medians of three.
    std::vector<double> plainCpu;
    std::vector<double> checkedCpu;
    std::vector<double> plainWall;
    std::vector<double> checkedWall;
    for (int round = 0; round < 6; ++round) {
        DownloadManager::Options options;
        options.expectedSize = size;
        if (round % 2 == 1)
            options.expectedSha256 = checksum;
        const double before = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        const std::optional<DownloadFailure> failure = QCoro::waitFor(DownloadManager::download(url, nimbrelFile, {}, options));
        (round % 2 == 1 ? checkedCpu : plainCpu).push_back(cpuSeconds() - before);
        (round % 2 == 1 ? checkedWall : plainWall).push_back(wall.nsecsElapsed() / 1e9);
        if (failure) {
            std::fprintf(stderr, "download failed: %s\n", qPrintable(failure->description));
            return 1;
        }
        QFile::remove(nimbrelFile);
    }
    // Checked, through three cuts and a refusal of 20 s after the first: the pauses are the
    // application's own (2, 4, 8, 16 s while refused).
    DownloadManager::Options checked;
    checked.expectedSize = size;
    checked.expectedSha256 = checksum;
    const qint64 checkedReadBefore = Bench::bytesRead();
    QElapsedTimer checkedClock;
    checkedClock.start();
    const std::optional<DownloadFailure> checkedFailure =
        QCoro::waitFor(DownloadManager::download(QUrl(endpoint + cutAndRefused), nimbrelFile, {}, checked));
    const double checkedSeconds = checkedClock.nsecsElapsed() / 1e9;
    const qint64 checkedReceived = Bench::bytesRead() - checkedReadBefore;
    if (checkedFailure) {
        std::fprintf(stderr, "checked download failed: %s\n", qPrintable(checkedFailure->description));
        return 1;
    }
    QFile::remove(nimbrelFile);

    hub.kill();
    hub.waitForFinished();
    std::sort(nimbrelRuns.begin(), nimbrelRuns.end());
    std::sort(curlRuns.begin(), curlRuns.end());
    const double nimbrelSeconds = nimbrelRuns.at(1);
    const double curlSeconds = curlRuns.at(1);

    const double mib = Bench::mebibytes(size);
    std::printf("download 1 GiB, median of 3  nimbrel %.2f s (%.0f MiB/s)  curl %.2f s (%.0f MiB/s)\n", nimbrelSeconds,
                mib / nimbrelSeconds, curlSeconds, mib / curlSeconds);
    std::printf("throughput ratio nimbrel/curl: %.2f (goal >= 0.9)\n", curlSeconds / nimbrelSeconds);
    std::printf("peak RSS growth: %.1f MiB (goal < 64 MiB)\n", Bench::mebibytes(growth));
    std::printf("cut 3 times, resumed  nimbrel %.2f s, %.4f x the size received  curl -C - (%d runs) %.2f s, %.4f x\n",
                nimbrelResumeSeconds, double(nimbrelReceived) / double(size), curlAttempts, curlResumeSeconds,
                double(curlReceived) / double(size));
    std::printf("resumed: bytes received %.4f x the size (goal <= 1.01), throughput ratio nimbrel/curl: %.2f (goal >= 0.9)\n",
                double(nimbrelReceived) / double(size), curlResumeSeconds / nimbrelResumeSeconds);
    const double plain = Bench::median(plainCpu);
    const double hashed = Bench::median(checkedCpu);
    std::printf("CPU time, median of 3  plain %.2f s  with SHA-256 %.2f s: hashing adds %.1f %% (goal < 5 %%)\n", plain, hashed,
                100.0 * (hashed - plain) / plain);
    std::printf("wall time, median of 3  plain %.2f s  with SHA-256 %.2f s; SHA-256 alone hashes %.0f MiB/s\n",
                Bench::median(plainWall), Bench::median(checkedWall), mib / std::max(hashed - plain, 1e-3));
    std::printf("checked, cut 3 times and refused 20 s: %.1f s, bytes received %.4f x the size (goal <= 1.01)\n", checkedSeconds,
                double(checkedReceived) / double(size));
    return 0;
}
