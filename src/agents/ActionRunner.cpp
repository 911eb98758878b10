#include "agents/ActionRunner.h"

#include "agents/KeptProcess.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QRegularExpression>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace ActionRunner {

namespace {

// How long after its kill moment a keeper may take to reap its tree and go.
constexpr std::chrono::milliseconds keeperMargin{2000};

// One output stream, read as it comes and kept up to a limit. What comes past the limit is
// read (the command must not block on a full pipe) and dropped at once, and the buffer never
// reserves more than the limit: the memory a command's output takes is the limit and the
// one chunk the pipe held, however much it prints.
struct Capture
{
    QByteArray bytes;
    qsizetype limit = 0;
    bool truncated = false;

    void append(QByteArrayView chunk)
    {
        const qsizetype room = std::max<qsizetype>(0, limit - bytes.size());
        if (chunk.size() > room)
            truncated = true;
        const qsizetype taken = std::min(room, chunk.size());
        if (taken == 0)
            return;
        if (bytes.size() + taken > bytes.capacity())
            bytes.reserve(std::min(limit, std::max(bytes.capacity() * 2, bytes.size() + taken)));
        bytes.append(chunk.first(taken));
    }
};

// UTF-8 text, trimmed. A byte that is not part of valid UTF-8 (a Latin-1 file name, binary
// output) becomes U+FFFD and spoils only itself. A stream cut at its limit may end inside a
// character, which is dropped rather than shown as U+FFFD.
QString decode(QByteArray bytes, bool truncated)
{
    if (truncated) {
        qsizetype start = bytes.size() - 1;
        while (start >= 0 && (uchar(bytes.at(start)) & 0xC0) == 0x80)
            --start;
        if (start >= 0) {
            const uchar lead = uchar(bytes.at(start));
            const qsizetype length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
            if (bytes.size() - start < length)
                bytes.truncate(start);
        }
    }
    return QString::fromUtf8(bytes).trimmed();
}

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isAbsolute() && info.isFile() && info.isExecutable();
}

} // namespace

bool processGroupAlive(qint64 group)
{
    if (group <= 0 || ::kill(-pid_t(group), 0) != 0)
        return false;
    // kill() also reaches processes that have ended but are not reaped yet (their parent,
    // often the shell that was just ended, has gone). Only running ones count.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (entries.isEmpty())
        return true;
    for (const QString &entry : entries) {
        bool numeric = false;
        entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields.at(2).toLongLong() == group && fields.at(0) != "Z" && fields.at(0) != "X")
            return true;
    }
    return false;
}

int endTagged(const QString &tag, std::chrono::milliseconds grace)
{
    return KeptTrees::end(tag, grace);
}

int endEveryTag(std::chrono::milliseconds grace)
{
    return KeptTrees::endAll(grace);
}

bool isDetachedLaunch(const QString &command)
{
    static const QRegularExpression form(QStringLiteral(R"(^\s*(gio\s+launch|xdg-open)\s+[^;&|$`<>()\\\n]+$)"));
    return form.match(command).hasMatch();
}

QString detachedLaunchLine(const QString &command)
{
    return QStringLiteral("Lancée à part, l'application restera ouverte après l'arrêt de l'agent : ") + command;
}

QStringList loginShell(const QString &shellVariable, const std::function<bool(const QString &)> &isExecutable)
{
    if (isExecutable(QStringLiteral("/bin/zsh")))
        return {QStringLiteral("/bin/zsh"), QStringLiteral("-lc")};
    if (!shellVariable.isEmpty() && isExecutable(shellVariable))
        return {shellVariable, QStringLiteral("-lc")};
    if (isExecutable(QStringLiteral("/bin/bash")))
        return {QStringLiteral("/bin/bash"), QStringLiteral("-lc")};
    return {QStringLiteral("/bin/sh"), QStringLiteral("-c")};
}

QStringList loginShell()
{
    return loginShell(qEnvironmentVariable("SHELL"), isExecutableFile);
}

QString capabilityText()
{
    // The examples are Linux commands. Everything a command starts ends with the agent,
    // except an application opened with "gio launch" or "xdg-open" alone on its line, which
    // stays open on purpose.
    return QStringLiteral(
        "\n\n[Capacité système active]\n"
        "Tu peux lancer des logiciels et exécuter des commandes installées sur cet ordinateur.\n"
        "Pour demander une exécution, écris une seule ligne commençant par « ACTION: » suivie de la commande, par exemple :\n"
        "ACTION: gio launch /usr/share/applications/firefox.desktop\n"
        "ACTION: xdg-open https://mail.google.com\n"
        "ACTION: ls ~/Documents\n"
        "ACTION: ps aux | head -5\n"
        "Une ACTION tient sur une seule ligne (pas de here-document ni de ligne continuée). Ce qu'une commande lance "
        "s'arrête avec toi, sauf une application ouverte par « gio launch » ou « xdg-open » seul sur sa ligne.\n"
        "Chaque ACTION est exécutée et le résultat (code de sortie + sortie) t'est renvoyé aussitôt :\n"
        "continue ta mission en t'appuyant sur ces résultats. Évite les commandes interactives ou bloquantes.");
}

QStringList extractActions(const QString &answer)
{
    static const QLatin1String marker("ACTION:");
    // Only a line feed or a carriage return ends a line. Every other character stays in its
    // command, so that the check of characters (CommandCharacters) sees what the model wrote:
    // "ls\u2028rm -rf ~" is one command, refused whole, not "ls" and a line of text.
    auto isLineBreak = [](QChar c) { return c == u'\n' || c == u'\r'; };
    auto isBlank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };

    QStringList commands;
    qsizetype from = 0;
    while (from <= answer.size()) {
        qsizetype end = from;
        while (end < answer.size() && !isLineBreak(answer.at(end)))
            ++end;
        QStringView line = QStringView(answer).mid(from, end - from);
        from = end + 1;

        while (!line.isEmpty() && isBlank(line.front()))
            line = line.mid(1);
        while (!line.isEmpty() && isBlank(line.back()))
            line.chop(1);
        if (line.size() < marker.size() || line.left(marker.size()).compare(marker, Qt::CaseInsensitive) != 0)
            continue;

        QStringView rest = line.mid(marker.size());
        while (!rest.isEmpty() && isBlank(rest.front()))
            rest = rest.mid(1);
        QString command = rest.toString();
        if (command.startsWith(QLatin1Char('`')))
            command.remove(0, 1);
        if (command.endsWith(QLatin1Char('`')))
            command.chop(1);
        if (!command.isEmpty())
            commands << command;
    }
    return commands;
}

bool isIncomplete(const QString &command)
{
    enum class Quote { None, Single, Double } quote = Quote::None;
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command.at(i);
        switch (quote) {
        case Quote::Single:
            if (c == u'\'')
                quote = Quote::None;
            break;
        case Quote::Double:
            if (c == u'\\')
                ++i; // the next character is taken as it is (the line's end when there is none)
            else if (c == u'"')
                quote = Quote::None;
            break;
        case Quote::None:
            if (c == u'\\') {
                if (i + 1 >= command.size())
                    return true; // a line continued on the next
                ++i;
            } else if (c == u'\'') {
                quote = Quote::Single;
            } else if (c == u'"') {
                quote = Quote::Double;
            } else if (c == u'#' && (i == 0 || command.at(i - 1).isSpace())) {
                return false; // a comment to the end of the line
            } else if (c == u'<' && command.mid(i, 2) == QLatin1String("<<")) {
                if (command.mid(i, 3) != QLatin1String("<<<"))
                    return true; // a here-document: its lines were the next ones
                i += 2;
            }
            break;
        }
    }
    return quote != Quote::None;
}

QString incompleteCommandLine(const QString &command)
{
    return QStringLiteral("Commande incomplète, non exécutée : ") + command;
}

QCoro::Task<ShellResult> run(QString command, double timeout, Options options)
{
    const QStringList shell = options.shell.isEmpty() ? loginShell() : options.shell;
    const bool detached = isDetachedLaunch(command);
    // Owned by this task alone until its end: whoever wants the command ended asks its keeper,
    // and the task always resumes on `commandFinished` to clean up (a process deleted under a
    // waiting task would leave it suspended for ever).
    QPointer<KeptProcess> process = new KeptProcess();
    auto output = std::make_shared<Capture>(Capture{{}, options.outputLimit, false});
    auto errors = std::make_shared<Capture>(Capture{{}, options.outputLimit, false});
    // When set, the moment by which every process of the command gets SIGKILL.
    auto killAt = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();

    // Both pipes are emptied as data arrives, so a command filling one of them never waits
    // for the other to be read.
    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                     [raw = process.data(), output] { output->append(raw->readAllStandardOutput()); });
    QObject::connect(process, &QProcess::readyReadStandardError, process,
                     [raw = process.data(), errors] { errors->append(raw->readAllStandardError()); });

    // The command runs below a keeper: whatever it starts, in the background, in a session of
    // its own or with another environment, stays in the keeper's tree. Nothing to read on its
    // standard input: a command that waits for input gets end-of-file at once instead of
    // blocking until its time limit (or stopping on the terminal Nimbrel was started from).
    // An application opened on purpose ("gio launch", "xdg-open") is let go once opened.
    const QString keeper = KeptProcess::keeperProgram();
    if (keeper.isEmpty() || !process->startKept(keeper, shell.first(), shell.mid(1) << command, detached)) {
        const QString reason = keeper.isEmpty() ? QStringLiteral("nimbrel-keeper est introuvable.") : process->errorString();
        delete process;
        co_return ShellResult{QString(), QStringLiteral("Impossible de lancer la commande : ") + reason, -1};
    }
    KeptTrees::hold(process, options.tag);

    // SIGTERM to the whole tree now, SIGKILL after `grace` (sooner requests win).
    auto end = [raw = process.data(), killAt](std::chrono::milliseconds grace) {
        const auto at = std::chrono::steady_clock::now() + grace;
        if (*killAt && **killAt <= at)
            return;
        *killAt = at;
        raw->endTree(grace);
    };

    const auto limit = std::chrono::milliseconds(qint64(std::max(0.0, timeout) * 1000.0));
    QTimer::singleShot(limit, process, [raw = process.data(), end, grace = options.killGrace] {
        if (!raw->commandEnded())
            end(grace);
    });
    if (options.owner)
        QObject::connect(options.owner, &QObject::destroyed, process, [end] { end(std::chrono::milliseconds(0)); });
    if (options.interrupt) {
        QObject::connect(options.interrupt, &Interrupt::raised, process, [end, grace = options.stopGrace](bool now) {
            end(now ? std::chrono::milliseconds(0) : grace);
        });
        if (options.interrupt->isRaised())
            end(options.stopGrace);
    }

    if (!process->commandEnded()) {
        auto finished = qCoro(process.data(), &KeptProcess::commandFinished);
        co_await finished;
    }
    if (!process)
        co_return ShellResult{};
    if (const std::optional<QString> error = process->commandError()) {
        KeptTrees::adopt(process);
        co_return ShellResult{QString(), QStringLiteral("Impossible de lancer la commande : ") + *error, -1};
    }

    output->append(process->readAllStandardOutput());
    errors->append(process->readAllStandardError());
    const int exitCode = process->commandExitCode();
    // Nothing more is kept: what the command left in the background may go on printing, and
    // it is read and dropped.
    process->closeReadChannel(QProcess::StandardOutput);
    process->closeReadChannel(QProcess::StandardError);

    // Once the command was asked to end, everything it started goes too, by the kill moment at
    // the latest (its keeper sees to it and then goes).
    if (*killAt && process->treeAlive()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(**killAt - std::chrono::steady_clock::now());
        auto gone = qCoro(process.data(), &QProcess::finished, std::max(left, std::chrono::milliseconds(0)) + keeperMargin);
        co_await gone;
    }
    if (process) {
        // Without a tag nobody would end what the command left: it ends with the command.
        if (options.tag.isEmpty() && !detached)
            process->endTree(options.stopGrace);
        KeptTrees::adopt(process);
    }

    // Each stream's bytes go as soon as its text is made: the two are not held at once.
    QString standardOutput = decode(std::exchange(output->bytes, {}), output->truncated);
    QString standardError = decode(std::exchange(errors->bytes, {}), errors->truncated);
    co_return ShellResult{std::move(standardOutput), std::move(standardError), exitCode};
}

QString resultsHeader()
{
    return QStringLiteral("Résultats de l'exécution des commandes que tu as demandées :");
}

QString shortened(const QString &text, int limit)
{
    if (text.size() <= limit)
        return text;
    if (limit <= 0)
        return QStringLiteral("[… %1 caractères coupés …]").arg(text.size());
    qsizetype head = limit / 2;
    qsizetype tail = limit - head;
    // Never a surrogate pair cut in two.
    if (head > 0 && text.at(head - 1).isHighSurrogate())
        --head;
    if (text.at(text.size() - tail).isLowSurrogate())
        --tail;
    const qsizetype cut = text.size() - head - tail;
    return text.left(head) + QStringLiteral("\n[… %1 caractères coupés …]\n").arg(cut) + text.right(tail);
}

QString resultBlock(const QString &command, const ShellResult &result, int outputLimit)
{
    // Standard error, often the reason of a failure, keeps at least a quarter of the room.
    const qsizetype room = std::max(0, outputLimit);
    const qsizetype errorRoom = result.standardOutput.size() + result.standardError.size() <= room
                                    ? result.standardError.size()
                                    : std::min(result.standardError.size(),
                                               std::max(room / 4, room - result.standardOutput.size()));
    const QString out = shortened(result.standardOutput, int(room - errorRoom));
    const QString err = shortened(result.standardError, int(errorRoom));
    QString block = QStringLiteral("\n- Commande : ") + command + QStringLiteral("\n  Code de sortie : ")
                    + QString::number(result.exitCode) + QStringLiteral("\n  Sortie : ")
                    + (result.standardOutput.isEmpty() ? QStringLiteral("(aucune sortie)") : out);
    if (!result.standardError.isEmpty())
        block += QStringLiteral("\nErreurs : ") + err;
    return block;
}

QString skippedBlock(const QString &command)
{
    return QStringLiteral("\n- Commande : ") + command + QStringLiteral("\n  Non exécutée : l'utilisateur l'a refusée.");
}

QString capNote(int limit)
{
    return QStringLiteral("\nCap d'actions atteint (%1), la mission doit conclure.").arg(limit);
}

QString capReachedLine(int limit)
{
    return QStringLiteral("Cap d'actions atteint (%1) — mission terminée.").arg(limit);
}

QCoro::Task<QString> runBatch(QStringList commands, std::shared_ptr<Budget> budget, BatchHooks hooks, double timeout,
                              Options options)
{
    QString results = resultsHeader();
    int room = batchLimit;
    const auto stopping = [&hooks, &options] {
        return (hooks.shouldStop && hooks.shouldStop()) || (options.interrupt && options.interrupt->isRaised());
    };
    for (const QString &command : commands) {
        if (stopping())
            break;
        if (hooks.approve) {
            QCoro::Task<bool> asking = hooks.approve(command);
            const bool approved = co_await std::move(asking);
            if (stopping())
                break;
            if (!approved) {
                results += skippedBlock(command);
                continue;
            }
        }
        ++budget->executed;
        if (hooks.willRun)
            hooks.willRun(command);
        QCoro::Task<ShellResult> running = run(command, timeout, options);
        const ShellResult result = co_await std::move(running);
        if (hooks.ran)
            hooks.ran(command, result);
        const int limit = std::min(resultLimit, room);
        room -= int(std::min<qsizetype>(limit, result.standardOutput.size() + result.standardError.size()));
        results += resultBlock(command, result, limit);
        if (budget->exhausted()) {
            results += capNote(budget->limit);
            break;
        }
    }
    co_return results;
}

} // namespace ActionRunner
