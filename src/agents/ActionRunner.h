#pragma once

#include <QCoroTask>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

// The outcome of one shell command.
struct ShellResult
{
    QString standardOutput{}; // UTF-8, trimmed; an invalid byte becomes U+FFFD
    QString standardError{};  // the same
    int exitCode = 0;       // exit status, the signal number when a signal ended it, -1 when it never started

    friend bool operator==(const ShellResult &, const ShellResult &) = default;
};

Q_DECLARE_METATYPE(ShellResult)

// Shell actions of agents that are allowed them: an answer line "ACTION: <command line>"
// asks for the command line to be run by the user's login shell. There are no verbs of our
// own; anything after "ACTION:" is one command line, pipes and redirections included.
namespace ActionRunner {

inline constexpr double defaultTimeout = 30.0;
inline constexpr int maxActionsPerRun = 30;
// What the model gets back, in characters: the server's context holds 8 192 tokens, and a
// command may print megabytes.
inline constexpr int resultLimit = 4000; // the outputs of one command
inline constexpr int batchLimit = 12000; // the outputs of all the commands of one answer

// Raised by whoever started commands to end them: the command under way and everything it
// started get SIGTERM at once (SIGKILL `Options::stopGrace` later, or at once with `now`), and
// no further command of the batch starts. Lowered, later batches run again.
class Interrupt : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    bool isRaised() const { return m_raised; }
    void raise(bool now = false)
    {
        const bool first = !m_raised;
        m_raised = true;
        if (first || now)
            Q_EMIT raised(now);
    }
    void lower() { m_raised = false; }

Q_SIGNALS:
    void raised(bool now);

private:
    bool m_raised = false;
};

struct Options
{
    // After the time limit the command and everything it started get SIGTERM; whatever is
    // still alive this long afterwards gets SIGKILL, so a command that ignores SIGTERM cannot
    // hold its caller forever.
    std::chrono::milliseconds killGrace{5000};
    // After an interrupt, how long the command's processes have to end before SIGKILL.
    std::chrono::milliseconds stopGrace{2000};
    // Ends the command under way when raised; later commands of a batch do not start.
    QPointer<Interrupt> interrupt;
    // Bytes kept of each stream. Both pipes are read to their end whatever they carry, but
    // a command that prints without end must not fill the memory.
    qsizetype outputLimit = 8 * 1024 * 1024;
    // Program and options that take the command line as their last argument; empty means
    // loginShell().
    QStringList shell;
    // When set, its end kills a command still running, and everything it started.
    QObject *owner = nullptr;
    // Whose command this is (an agent's run): what the command leaves running, in the
    // background, in a session of its own or with another environment, stays held under this
    // tag until endTagged() ends it. Empty: what the command leaves ends with it.
    QString tag = {};
};

// Ends what the commands run with `tag` started and left running, and the command under way
// if it has the tag: SIGTERM to each process now and SIGKILL `grace` later (at once when it
// is zero). Returns how many commands' trees were still there.
int endTagged(const QString &tag, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
// The same for every tag: at quit.
int endEveryTag(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

// "gio launch <app.desktop>" or "xdg-open <address>" and nothing else (no ";", "&", "|",
// "$", backquote or redirection): an application opened on purpose, which stays open after
// the agent. It is let go once the command has ended.
bool isDetachedLaunch(const QString &command);
QString detachedLaunchLine(const QString &command);

// "/bin/zsh -lc" when zsh is installed, else "$SHELL -lc", else "/bin/bash -lc", else
// "/bin/sh -c": the program followed by its options.
QStringList loginShell();
// The same choice, for a given $SHELL and a given way of telling executables apart.
QStringList loginShell(const QString &shellVariable, const std::function<bool(const QString &)> &isExecutable);

// Appended to the system prompt of an agent allowed actions: the syntax and Linux examples.
QString capabilityText();

// The command lines an answer asks for, in order: every line (ended by a line feed or a
// carriage return) that starts, after spaces and tabs, with "ACTION:" in any case; the rest
// rid of its spaces and tabs at both ends and of one pair of backquotes. Nothing else is
// removed: hidden characters stay for CommandCharacters to refuse.
QStringList extractActions(const QString &answer);

// A command line that goes on past its line: it opens a here-document ("<<", not "<<<"),
// ends inside quotes, or ends with a backslash. Run alone, its first line would do something
// else than what the model asked (`cat > ~/.bashrc <<'EOF'` empties the file).
bool isIncomplete(const QString &command);
// "Commande incomplète, non exécutée : <command>"
QString incompleteCommandLine(const QString &command);

// Runs one command line in the login shell, below a keeper process (KeptProcess), with the
// program's environment and working directory and nothing on standard input, draining both
// outputs together. At `timeout` seconds the command and what it started are asked to
// terminate; the result then holds what was printed until then. Never fails: a shell that
// cannot start gives exit code -1 and "Impossible de lancer la commande : " with the reason.
QCoro::Task<ShellResult> run(QString command, double timeout = defaultTimeout, Options options = {});

// Whether a process of the group `group` is still running; processes that have ended and
// only wait to be reaped by their parent do not count.
bool processGroupAlive(qint64 group);

// The results text sent back to the model: the header, one block per command, and the cap
// note when the run's budget ran out.
QString resultsHeader();
// One command's block; its outputs together keep at most `outputLimit` characters, the
// beginning and the end of each, with a note of what was cut.
QString resultBlock(const QString &command, const ShellResult &result, int outputLimit = resultLimit);
// `text` cut to `limit` characters when longer: its head and tail, and between them a note
// saying how many characters were left out. No character is cut in two.
QString shortened(const QString &text, int limit);
QString capNote(int limit = maxActionsPerRun);
// The log line of a run that asked for more actions once its budget was spent.
QString capReachedLine(int limit = maxActionsPerRun);

// How many actions a run has executed, and how many it may.
struct Budget
{
    int executed = 0;
    int limit = maxActionsPerRun;
    bool exhausted() const { return executed >= limit; }
};

struct BatchHooks
{
    // Called just before each command runs (the runner logs it).
    std::function<void(const QString &command)> willRun;
    // Asked before each command; true skips it and every later one.
    std::function<bool()> shouldStop;
    // When set, awaited before each command: false skips that one command (the model is told).
    std::function<QCoro::Task<bool>(const QString &command)> approve = {};
    // Called after each command that ran, with what it gave (the runner logs its status).
    std::function<void(const QString &command, const ShellResult &result)> ran = {};
};

// The block sent back for a command the user chose not to run.
QString skippedBlock(const QString &command);

// Runs the commands of one answer one after the other, counting each against `budget`, and
// returns the results text, whose outputs hold at most `batchLimit` characters. Stops early
// when the budget is spent (adding the cap note), when `hooks.shouldStop` says so or when
// `options.interrupt` is raised. The caller makes sure the budget is not already spent.
QCoro::Task<QString> runBatch(QStringList commands, std::shared_ptr<Budget> budget, BatchHooks hooks,
                              double timeout = defaultTimeout, Options options = {});

} // namespace ActionRunner
