// The event-stream line cutter under the two loads that used to make it quadratic: one line
// arriving in 16 KiB pieces until it passes the 4 MiB limit, and 100 000 short lines in one
// delivery. Prints the time of each and the median cost of a piece in the last quarter of the
// long line over the first. Goal: flat (ratio at most 1.5), well under a second each.
//
// First, through the whole chat stream client: a stand-in server that sends one line without
// end, as fast as it is taken, in a plain body and then in a chunked one (as llama-server
// sends). Prints the peak resident memory of this process until the answer is refused (goal:
// under 300 MiB, for the 4 MiB line limit), how long the refusal took, and how many bytes the
// server could hand over before the connection was closed (the kernel's socket buffers hold
// part of them).
#include "BenchSupport.h"

#include "chat/ChatService.h"
#include "chat/SseParser.h"
#include "engine/ServerContract.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

QCoro::Task<std::optional<ChatError>> drain(ChatStream stream)
{
    for (;;) {
        const std::optional<QString> fragment = co_await stream.next();
        if (!fragment)
            break;
    }
    co_return stream.error();
}

// Returns false when the stand-in server could not be started.
bool endlessLine(bool chunked)
{
    QTemporaryDir dir;
    QFile model(dir.filePath(QStringLiteral("model.gguf")));
    model.open(QIODevice::WriteOnly);
    model.close();
    const QString events = dir.filePath(QStringLiteral("events.txt"));
    const QByteArray key = "bench-key";
    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FAKE_LLAMA_ENDLESS_LINE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("FAKE_LLAMA_CHUNKED"), chunked ? QStringLiteral("1") : QStringLiteral("0"));
    environment.insert(QStringLiteral("FAKE_LLAMA_EVENTS_FILE"), events);
    environment.insert(QStringLiteral("LLAMA_API_KEY"), QString::fromLatin1(key));
    server.setProcessEnvironment(environment);
    const int port = Bench::freePort();
    server.start(QStringLiteral(NIMBREL_FAKE_LLAMA_SERVER), ServerContract::servingArguments(model.fileName(), port, 2, false));
    if (!server.waitForReadyRead(10000)) {
        std::fprintf(stderr, "stand-in server did not start\n");
        return false;
    }

    const double startMiB = Bench::mebibytes(Bench::residentBytes());
    QElapsedTimer clock;
    clock.start();
    const std::optional<ChatError> error = QCoro::waitFor(
        drain(ChatService::streamReply({ChatMessage::user(QStringLiteral("x"))}, ServerContract::baseURL(port), false, key)));
    const double seconds = clock.nsecsElapsed() / 1e9;
    const double peakMiB = Bench::mebibytes(Bench::peakResidentBytes());

    // The server writes down what it handed over once the connection is gone.
    qint64 sent = -1;
    QElapsedTimer waited;
    waited.start();
    while (sent < 0 && waited.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QFile file(events);
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : file.readAll().split('\n')) {
                if (line.startsWith("endless-sent "))
                    sent = line.mid(13).toLongLong();
            }
        }
    }
    server.kill();
    server.waitForFinished();

    const char *loop = chunked ? "chunked body" : "plain body";
    std::printf("sse_lines: endless line, %s: %s after %.2f s\n", loop,
                error ? qPrintable(error->description()) : "no error (not refused!)", seconds);
    std::printf("sse_lines: endless line, %s: peak resident %.1f MiB (%.1f MiB before the request; goal < 300 MiB), "
                "%.1f MiB handed over by the server\n",
                loop, peakMiB, startMiB, sent < 0 ? -1.0 : Bench::mebibytes(sent));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Before anything else raises this process's peak: the peak only grows, so the plain body
    // comes first and the chunked one is read after it.
    if (!endlessLine(false) || !endlessLine(true))
        return 1;

    constexpr qsizetype piece = 16 * 1024;
    const QByteArray filler(piece, 'x');

    SseParser longLine;
    longLine.feed("data: ");
    QList<qint64> costs;
    QElapsedTimer clock;
    clock.start();
    while (!longLine.lineTooLong()) {
        const qint64 before = clock.nsecsElapsed();
        longLine.feed(filler);
        costs << clock.nsecsElapsed() - before;
    }
    const double longMs = clock.nsecsElapsed() / 1e6;
    const qsizetype quarter = costs.size() / 4;
    // Medians: on a shared machine a sum mostly counts the moments the process was preempted.
    auto median = [&](qsizetype from) {
        QList<qint64> part = costs.mid(from, quarter);
        std::sort(part.begin(), part.end());
        return double(part.at(part.size() / 2));
    };
    const double ratio = median(costs.size() - quarter) / median(0);

    QByteArray many;
    for (int i = 0; i < 100000; ++i)
        many += "data: {\"choices\":[{\"delta\":{\"content\":\" mot\"}}]}\n\n";
    SseParser shortLines;
    clock.restart();
    const qsizetype fragments = shortLines.feed(many).size();
    const double manyMs = clock.nsecsElapsed() / 1e6;

    std::printf("sse_lines: line past 4 MiB in 16 KiB pieces, refused after %lld pieces: %.1f ms (median piece, last/first quarter %.2f)\n",
                qlonglong(costs.size()), longMs, ratio);
    std::printf("sse_lines: 100000 lines in one delivery %.1f ms (%lld fragments)\n", manyMs, qlonglong(fragments));
    std::printf("sse_lines: peak resident at the end %.1f MiB\n", Bench::mebibytes(Bench::peakResidentBytes()));
    return 0;
}
