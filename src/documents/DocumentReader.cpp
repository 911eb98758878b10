/*
 * Runs the external reader program on one document and turns its JSON answer into a DocumentText.
 * `read` finds the program, starts it with the limits as arguments, collects its standard output
 * under a size cap and waits for what is left of the deadline. Each way this can fail ends in a
 * DocumentText carrying a French problem, so a caller has one kind of result to handle. The
 * process and its buffers are locals of the coroutine, so separate reads share no state.
 */
#include "documents/DocumentReader.h"

#include "documents/DocumentFormat.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QCoroProcess>
#include <QCoroSignal>

#include <csignal>

#include <sys/prctl.h>

namespace {

bool readerCanRun(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

QStringList readerArguments(const QString &path, const DocumentReader::Limits &limits)
{
    // The limits travel as plain numbers, in bytes or milliseconds where they have a unit. The
    // "--" before the path marks the end of options by the usual convention, so a file name
    // starting with a dash is not meant as one.
    return {
        QStringLiteral("--max-characters"), QString::number(limits.maxCharacters),
        QStringLiteral("--max-pages"), QString::number(limits.maxPages),
        QStringLiteral("--deadline-ms"), QString::number(limits.deadline.count()),
        QStringLiteral("--memory-bytes"), QString::number(limits.memoryBytes),
        QStringLiteral("--max-entry-bytes"), QString::number(limits.maxEntryBytes),
        QStringLiteral("--max-inflated-bytes"), QString::number(limits.maxInflatedBytes),
        QStringLiteral("--max-entries"), QString::number(limits.maxEntries),
        QStringLiteral("--"), path,
    };
}

QString readerStoppedProblem()
{
    return QStringLiteral("La lecture de ce fichier a échoué (le lecteur s'est arrêté).");
}

QString readerTooSlowProblem(std::chrono::milliseconds deadline)
{
    // Rounded up and never below one: a deadline of 1500 ms is reported as 2 s, and one of 0 ms as
    // 1 s.
    const qint64 seconds = std::max<qint64>(1, std::chrono::ceil<std::chrono::seconds>(deadline).count());
    return QStringLiteral("La lecture a pris trop de temps (plus de %1 s) : le fichier est peut-être piégé ou trop complexe.")
        .arg(seconds);
}

} // namespace

QString DocumentReader::readerProgram()
{
    // A path set in the environment replaces the search entirely: if it cannot be run, the result
    // is empty and the usual places are not tried.
    if (const QString chosen = qEnvironmentVariable("NIMBREL_READER"); !chosen.isEmpty())
        return readerCanRun(chosen) ? chosen : QString();
    if (!QCoreApplication::instance())
        return {};
    const QDir here(QCoreApplication::applicationDirPath());
    for (const QString &candidate :
         {here.filePath(QStringLiteral("nimbrel-reader")), here.filePath(QStringLiteral("../libexec/nimbrel/nimbrel-reader"))}) {
        if (readerCanRun(candidate))
            return QDir::cleanPath(candidate);
    }
    return {};
}

QCoro::Task<DocumentText> DocumentReader::read(QString path, Limits limits)
{
    // The format guessed from the name serves only the failure results; a successful answer brings
    // its own format.
    const DocumentText::Format guess = DocumentFormat::fromName(path).value_or(DocumentText::Format::Text);
    const QString program = readerProgram();
    if (program.isEmpty())
        co_return DocumentText::failed(
            guess, QStringLiteral("Nimbrel est incomplet : son lecteur de documents (nimbrel-reader) est introuvable."));

    QProcess process;
    process.setProgram(program);
    process.setArguments(readerArguments(path, limits));
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // The reader goes with Nimbrel, however Nimbrel ends.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });

    // JSON takes at most three bytes per character of text, six for an escaped one; headings
    // and keys add little. More than that is not a reader's answer.
    const qint64 outputCap = limits.maxCharacters * 6 + 1024 * 1024;
    QByteArray output;
    bool overflowed = false;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&] {
        output += process.readAllStandardOutput();
        // With the default limits the cap is 16 Mi × 6 + 1 MiB = 97 MiB. It is checked as data
        // arrives, so a runaway answer is cut off and its memory released before the process ends.
        if (output.size() > outputCap && !overflowed) {
            overflowed = true;
            output.clear();
            process.kill();
        }
    });

    const auto started = std::chrono::steady_clock::now();
    const bool running = co_await qCoro(process).start();
    if (!running)
        co_return DocumentText::failed(guess, readerStoppedProblem());

    // Start-up time counts against the deadline: if starting took 2 s of 60, 58 s remain. The
    // lower bound of zero covers a start that used it all.
    const auto left = std::max(std::chrono::milliseconds(0),
                               limits.deadline - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - started));
    const bool finished = co_await qCoro(process).waitForFinished(left);
    if (!finished) {
        process.kill();
        // Gives the killed process time to end before `process` goes out of scope.
        co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
        co_return DocumentText::failed(guess, readerTooSlowProblem(limits.deadline));
    }
    // Picks up bytes that arrived after the last readyRead was handled.
    output += process.readAllStandardOutput();
    // Must come before the exit status check: the kill on overflow is itself an abnormal exit, and
    // would otherwise be reported as a stopped reader instead of a text that is too large.
    if (overflowed)
        co_return DocumentText::failed(guess, QStringLiteral("Le texte de ce document est trop volumineux."));
    // A nonzero exit discards the output even if it would parse, so a problem the reader describes
    // itself gets through only with exit code 0.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        co_return DocumentText::failed(guess, readerStoppedProblem());

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(output.trimmed(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        co_return DocumentText::failed(guess, readerStoppedProblem());
    std::optional<DocumentText> text = DocumentText::fromJson(document.object());
    if (!text)
        co_return DocumentText::failed(guess, readerStoppedProblem());
    co_return std::move(*text);
}
