// The event-stream line cutter under the two loads that used to make it quadratic: one line
// arriving in 16 KiB pieces until it passes the 4 MiB limit, and 100 000 short lines in one
// delivery. Prints the time of each and the median cost of a piece in the last quarter of the
// long line over the first. Goal: flat (ratio at most 1.5), well under a second each.
#include "BenchSupport.h"

#include "chat/SseParser.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

int main()
{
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
    std::printf("sse_lines: peak resident %.1f MiB\n", Bench::mebibytes(Bench::peakResidentBytes()));
    return 0;
}
