// A loopback server streams 20 000 SSE chunks; they are consumed through ChatService and
// through `curl -N`, in the same run. Prints the throughput ratio and the difference in time
// to the first fragment. Goal: ratio >= 0.9, at most 5 ms more to the first fragment.
#include "BenchSupport.h"

#include "chat/ChatService.h"
#include "engine/ServerContract.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

// The number of events the server sends, and also the number of fragments main expects back, so
// each event has to yield exactly one fragment for the run to succeed.
constexpr int chunkCount = 20000;

// Builds the whole answer in memory before the server starts. Each event is one "data: " line
// holding compact JSON, closed by a blank line, with its index in the text (" mot0" up to "
// mot19999"). The closing [DONE] event carries no text and is not part of chunkCount.
QByteArray streamBody()
{
    QByteArray body;
    for (int i = 0; i < chunkCount; ++i) {
        const QJsonObject delta{{QStringLiteral("content"), QStringLiteral(" mot%1").arg(i)}};
        body += "data: "
                + QJsonDocument(QJsonObject{{QStringLiteral("choices"), QJsonArray{QJsonObject{{QStringLiteral("delta"), delta}}}}})
                      .toJson(QJsonDocument::Compact)
                + "\n\n";
    }
    return body + "data: [DONE]\n\n";
}

// Times are in milliseconds from the start of consume. A negative firstMs means that no fragment
// has arrived.
struct Measure
{
    double firstMs = -1;
    double totalMs = 0;
    int fragments = 0;
};

// Takes the stream by value, so it lives in the coroutine frame across every suspension at
// co_await.
QCoro::Task<Measure> consume(ChatStream stream)
{
    Measure measure;
    QElapsedTimer clock;
    clock.start();
    // An empty optional ends the loop. The stream's error is not read here, so an answer that
    // breaks off early shows only as a lower fragment count.
    while (std::optional<QString> fragment = co_await stream.next()) {
        if (measure.firstMs < 0)
            measure.firstMs = clock.nsecsElapsed() / 1e6;
        ++measure.fragments;
    }
    // Read after the loop, so the total includes the wait from the last fragment to the end of the
    // stream.
    measure.totalMs = clock.nsecsElapsed() / 1e6;
    co_return measure;
}

} // namespace

// The exit status reports failed runs and a wrong fragment count; missing a speed goal changes
// only the printed figures.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QFile body(dir.filePath(QStringLiteral("stream.txt")));
    body.open(QIODevice::WriteOnly);
    body.write(streamBody());
    // Closing flushes the buffered bytes, so the file is complete on disk before the server
    // process is given its name.
    body.close();
    QFile model(dir.filePath(QStringLiteral("model.gguf")));
    model.open(QIODevice::WriteOnly);
    model.close();

    QTcpServer probe;
    // Port 0 lets the system choose a free port. The probe is closed before the server starts,
    // because the server has to bind that same port.
    probe.listen(QHostAddress::LocalHost, 0);
    const int port = probe.serverPort();
    probe.close();
    const QByteArray key = "bench-key";

    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FAKE_LLAMA_STREAM_FILE"), body.fileName());
    environment.insert(QStringLiteral("FAKE_LLAMA_CHUNK_DELAY_MS"), QStringLiteral("0"));
    environment.insert(QStringLiteral("LLAMA_API_KEY"), QString::fromLatin1(key));
    server.setProcessEnvironment(environment);
    server.start(QStringLiteral(NIMBREL_FAKE_LLAMA_SERVER), ServerContract::servingArguments(model.fileName(), port, 2, false));
    if (!server.waitForReadyRead(10000)) {
        std::fprintf(stderr, "stand-in server did not start\n");
        return 1;
    }
    QThread::msleep(200);
    const QString base = ServerContract::baseURL(port);

    // Warm-up: the first connection of each client pays for its set-up.
    QCoro::waitFor(consume(ChatService::streamReply({ChatMessage::user(QStringLiteral("x"))}, base, false, key)));
    // Only this second pass is kept, matching curl below, which also runs once before its measured
    // run.
    const Measure nimbrel =
        QCoro::waitFor(consume(ChatService::streamReply({ChatMessage::user(QStringLiteral("x"))}, base, false, key)));

    // curl's own trace times when the first body bytes arrive, counted from its first trace
    // line, so its process start-up is left out as ours is.
    const QByteArray request = ChatService::requestBody({ChatMessage::user(QStringLiteral("x"))}, false);
    const QString trace = dir.filePath(QStringLiteral("curl-trace.txt"));
    // Receives what -w prints, the total time in seconds; the body itself goes to /dev/null and so
    // does not mix with it.
    QByteArray curlTimes;
    const QStringList curlArguments{QStringLiteral("-sS"), QStringLiteral("-N"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                    QStringLiteral("--trace-ascii"), trace, QStringLiteral("--trace-time"),
                                    QStringLiteral("-w"), QStringLiteral("%{time_total}"),
                                    QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                                    QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + QString::fromLatin1(key),
                                    QStringLiteral("--data-binary"), QString::fromUtf8(request),
                                    base + QStringLiteral("/v1/chat/completions")};
    // The trace of this unmeasured run is overwritten by the next one, so the file parsed below
    // describes the measured run alone.
    Bench::timeCurl(curlArguments);
    if (Bench::timeCurl(curlArguments, &curlTimes) < 0) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
    }
    server.kill();
    server.waitForFinished();
    // Seconds to milliseconds: "0.250000" becomes 250.
    const double curlTotalMs = curlTimes.trimmed().toDouble() * 1000.0;
    double traceStart = -1;
    double curlFirstMs = -1;
    QFile traceFile(trace);
    traceFile.open(QIODevice::ReadOnly);
    for (const QByteArray &line : traceFile.readAll().split('\n')) {
        // A timestamp such as 12:00:01.250000 fills exactly 15 characters and gives 43201.25
        // seconds. With a first trace line at 12:00:01.000000, the difference is 250 ms.
        const QList<QByteArray> clock = line.left(15).split(':'); // HH:MM:SS.micros
        if (clock.size() != 3)
            continue;
        const double seconds = clock[0].toDouble() * 3600 + clock[1].toDouble() * 60 + clock[2].toDouble();
        if (traceStart < 0)
            traceStart = seconds;
        // Response headers are traced as "<= Recv header", so they do not end the search; the
        // first body data does.
        if (line.contains("<= Recv data")) {
            curlFirstMs = (seconds - traceStart) * 1000.0;
            break;
        }
    }

    std::printf("stream %d chunks  nimbrel %d fragments in %.1f ms, first after %.2f ms\n", chunkCount, nimbrel.fragments,
                nimbrel.totalMs, nimbrel.firstMs);
    std::printf("                   curl total %.1f ms, first data after %.2f ms\n", curlTotalMs, curlFirstMs);
    // Both clients read the same body, so the throughput ratio is the inverse of the time ratio:
    // 90 ms for curl against 100 ms here gives 0.90.
    std::printf("throughput ratio nimbrel/curl: %.2f (goal >= 0.9)\n", curlTotalMs / nimbrel.totalMs);
    std::printf("first fragment: %+.2f ms against curl (goal <= +5 ms)\n", nimbrel.firstMs - curlFirstMs);
    return nimbrel.fragments == chunkCount ? 0 : 1;
}
