#include "agents/ActionRunner.h"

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
#include <sys/prctl.h>
#include <unistd.h>

namespace ActionRunner {

namespace {

constexpr std::chrono::milliseconds groupPoll{50};

// The shell leads a process group of its own, so that the time limit and the owner's end
// reach every process the command started, not only the shell.
class ShellProcess : public QProcess
{
public:
    using QProcess::QProcess;

    ~ShellProcess() override
    {
        if (state() != QProcess::NotRunning) {
            signalGroup(SIGKILL);
            waitForFinished(1000);
        }
    }

    void setGroup(qint64 group) { m_group = group; }
    void signalGroup(int signal) const
    {
        if (m_group > 0)
            ::kill(-pid_t(m_group), signal);
    }
    bool groupAlive() const { return processGroupAlive(m_group); }

private:
    qint64 m_group = 0;
};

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

QList<qint64> taggedProcesses(const QString &tag)
{
    QList<qint64> found;
    if (tag.isEmpty())
        return found;
    const QByteArray wanted = QByteArray(tagVariable) + '=' + tag.toUtf8();
    const qint64 self = QCoreApplication::applicationPid();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == self)
            continue;
        // Readable for this user's own processes only.
        QFile environ(QStringLiteral("/proc/") + entry + QStringLiteral("/environ"));
        if (!environ.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> variables = environ.readAll().split('\0');
        if (variables.contains(wanted))
            found << pid;
    }
    return found;
}

int endTagged(const QString &tag, std::chrono::milliseconds grace)
{
    const QList<qint64> processes = taggedProcesses(tag);
    for (const qint64 pid : processes) {
        ::kill(pid_t(pid), grace.count() > 0 ? SIGTERM : SIGKILL);
        ::kill(pid_t(pid), SIGCONT);
    }
    // What is still there at the end of the grace goes for good (found again: a pid may have
    // been reused meanwhile by a process without the tag).
    if (!processes.isEmpty() && grace.count() > 0) {
        QTimer::singleShot(grace, QCoreApplication::instance(), [tag] {
            for (const qint64 pid : taggedProcesses(tag))
                ::kill(pid_t(pid), SIGKILL);
        });
    }
    return int(processes.size());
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
    // Owned by this task alone: whoever wants the command ended signals its group, and the
    // task always resumes on `finished` to clean up (a process deleted under a waiting task
    // would leave it suspended for ever).
    QPointer<ShellProcess> process = new ShellProcess();
    auto output = std::make_shared<Capture>(Capture{{}, options.outputLimit, false});
    auto errors = std::make_shared<Capture>(Capture{{}, options.outputLimit, false});
    // When set, the moment by which every process of the command gets SIGKILL.
    auto killAt = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();

    process->setProgram(shell.first());
    process->setArguments(shell.mid(1) << command);
    // Nothing to read: a command that waits for input gets end-of-file at once instead of
    // blocking until its time limit (or stopping on the terminal Nimbrel was started from).
    process->setStandardInputFile(QProcess::nullDevice());
    if (!options.tag.isEmpty() && !isDetachedLaunch(command)) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(tagVariable), options.tag);
        process->setProcessEnvironment(environment);
    }
    process->setChildProcessModifier([] {
        ::setpgid(0, 0);
        // If Nimbrel dies, the shell does not outlive it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    // Both pipes are emptied as data arrives, so a command filling one of them never waits
    // for the other to be read.
    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                     [raw = process.data(), output] { output->append(raw->readAllStandardOutput()); });
    QObject::connect(process, &QProcess::readyReadStandardError, process,
                     [raw = process.data(), errors] { errors->append(raw->readAllStandardError()); });

    process->start();
    if (!process->waitForStarted(-1)) {
        ShellResult failure{QString(), QStringLiteral("Impossible de lancer la commande : ") + process->errorString(), -1};
        delete process;
        co_return failure;
    }
    const qint64 group = process->processId();
    process->setGroup(group);

    // SIGTERM to the whole group now, SIGKILL after `grace` (sooner requests win).
    auto end = [raw = process.data(), killAt](std::chrono::milliseconds grace) {
        const auto at = std::chrono::steady_clock::now() + grace;
        if (*killAt && **killAt <= at)
            return;
        *killAt = at;
        if (grace.count() <= 0) {
            raw->signalGroup(SIGKILL);
            return;
        }
        raw->signalGroup(SIGTERM);
        raw->signalGroup(SIGCONT); // a stopped process only sees SIGTERM once it runs again
        QTimer::singleShot(grace, raw, [raw] { raw->signalGroup(SIGKILL); });
    };

    const auto limit = std::chrono::milliseconds(qint64(std::max(0.0, timeout) * 1000.0));
    QTimer::singleShot(limit, process, [raw = process.data(), end, grace = options.killGrace] {
        if (raw->state() != QProcess::NotRunning)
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

    if (process->state() != QProcess::NotRunning) {
        auto finished = qCoro(process.data(), &QProcess::finished);
        co_await finished;
    }
    if (!process)
        co_return ShellResult{};

    output->append(process->readAllStandardOutput());
    errors->append(process->readAllStandardError());
    const int exitCode = process->exitCode();

    // The shell has gone; once the command was asked to end, what it started goes too, by the
    // kill moment at the latest. (A command that ended by itself may leave programs it
    // started on purpose, such as an application it opened.)
    while (process && *killAt && process->groupAlive() && std::chrono::steady_clock::now() < **killAt) {
        QCoro::Task<> pause = QCoro::sleepFor(groupPoll);
        co_await std::move(pause);
    }
    if (process && *killAt)
        process->signalGroup(SIGKILL);
    delete process.data();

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
