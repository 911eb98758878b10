#pragma once

#include <QCoroTask>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

// The outcome of one shell command.
struct ShellResult
{
    QString standardOutput{}; // UTF-8, trimmed; empty when the bytes are not valid UTF-8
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

struct Options
{
    // After the time limit the command's process group gets SIGTERM; whatever is still
    // alive this long afterwards gets SIGKILL, so a command that ignores SIGTERM cannot hold
    // its caller forever.
    std::chrono::milliseconds killGrace{5000};
    // Bytes kept of each stream. Both pipes are read to their end whatever they carry, but
    // a command that prints without end must not fill the memory.
    qsizetype outputLimit = 8 * 1024 * 1024;
    // Program and options that take the command line as their last argument; empty means
    // loginShell().
    QStringList shell;
    // When set, deleting it ends a command still running (its whole process group).
    QObject *owner = nullptr;
};

// "/bin/zsh -lc" when zsh is installed, else "$SHELL -lc", else "/bin/bash -lc", else
// "/bin/sh -c": the program followed by its options.
QStringList loginShell();
// The same choice, for a given $SHELL and a given way of telling executables apart.
QStringList loginShell(const QString &shellVariable, const std::function<bool(const QString &)> &isExecutable);

// Appended to the system prompt of an agent allowed actions: the syntax and Linux examples.
QString capabilityText();

// The command lines an answer asks for, in order: every line that starts (after spaces and
// tabs) with "ACTION:" in any case, the rest trimmed and rid of one pair of backquotes.
QStringList extractActions(const QString &answer);

// Runs one command line in the login shell, with the program's environment and working
// directory and nothing on standard input, draining both outputs together. At `timeout`
// seconds its process group is asked to terminate; the result then holds what was printed
// until then. Never fails: a shell that cannot start gives exit code -1 and
// "Impossible de lancer la commande : " with the reason.
QCoro::Task<ShellResult> run(QString command, double timeout = defaultTimeout, Options options = {});

// Whether a process of the group `group` is still running; processes that have ended and
// only wait to be reaped by their parent do not count.
bool processGroupAlive(qint64 group);

// The results text sent back to the model: the header, one block per command, and the cap
// note when the run's budget ran out.
QString resultsHeader();
QString resultBlock(const QString &command, const ShellResult &result);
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
};

// Runs the commands of one answer one after the other, counting each against `budget`, and
// returns the results text. Stops early when the budget is spent (adding the cap note) or
// when `hooks.shouldStop` says so. The caller makes sure the budget is not already spent.
QCoro::Task<QString> runBatch(QStringList commands, std::shared_ptr<Budget> budget, BatchHooks hooks,
                              double timeout = defaultTimeout, Options options = {});

} // namespace ActionRunner
