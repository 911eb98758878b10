// A shell action that prints far more than is kept: 1 GiB on standard output in one line,
// then 1 GiB on standard error in lines of 100 characters. Prints the rise of the peak
// resident memory while the command runs, the characters kept of each stream and the size
// of the log's preview of them. Goal: a rise below three times the bytes kept of both
// streams (the kept bytes, their text, and one chunk of the pipe each), whatever the command
// prints; a preview of at most AgentRunner::previewCharacters characters.
#include "BenchSupport.h"

#include "agents/ActionRunner.h"
#include "agents/AgentRunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    ActionRunner::Options options;
    options.shell = QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c")};
    const QString command = QStringLiteral("head -c 1073741824 /dev/zero | tr '\\0' x; "
                                           "yes 0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789 "
                                           "| head -c 1073741824 >&2");

    const qint64 before = Bench::peakResidentBytes();
    QElapsedTimer clock;
    clock.start();
    const ShellResult result = QCoro::waitFor(ActionRunner::run(command, 600, options));
    const double seconds = clock.elapsed() / 1000.0;
    const qint64 rise = Bench::peakResidentBytes() - before;
    const QString preview = AgentRunner::outputPreview(result);

    const qint64 kept = 2 * options.outputLimit;
    std::printf("bench_action_output: 2 Gio imprimés en %.1f s (code %d)\n", seconds, result.exitCode);
    std::printf("  caractères gardés : %lld (sortie), %lld (erreurs) ; limite %.0f Mio par flux\n",
                qlonglong(result.standardOutput.size()), qlonglong(result.standardError.size()),
                Bench::mebibytes(options.outputLimit));
    std::printf("  hausse du pic de mémoire résidente : %.1f Mio (objectif < %.0f Mio)\n", Bench::mebibytes(rise),
                Bench::mebibytes(3 * kept));
    std::printf("  aperçu du journal : %lld caractères (plafond %d)\n", qlonglong(preview.size()),
                AgentRunner::previewCharacters);
    return rise < 3 * kept && preview.size() <= AgentRunner::previewCharacters + 1 ? 0 : 1;
}
