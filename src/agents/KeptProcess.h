#pragma once

#include <QPointer>
#include <QProcess>

#include <chrono>
#include <optional>

class QSocketNotifier;

// A command started below nimbrel-keeper (src/keeper), a child subreaper: whatever the
// command starts stays in the keeper's tree, even what changes its session, its process group
// or its environment, and ending the tree ends all of it. The command's standard output and
// error are this process's, read as with any QProcess; the keeper itself prints nothing.
//
// Two ends are told apart: the command's own (commandFinished), after which what it left in
// the background may go on, and the tree's (QProcess::finished: the keeper has gone, and
// with it everything below it).
class KeptProcess : public QProcess
{
    Q_OBJECT

public:
    explicit KeptProcess(QObject *parent = nullptr);
    // Kills the whole tree at once.
    ~KeptProcess() override;

    // nimbrel-keeper: $NIMBREL_KEEPER when set, else beside the executable, else in
    // ../libexec/nimbrel/ from it (the installed layout). Empty when none can run.
    static QString keeperProgram();

    // Starts `program` with `arguments` below `keeper`. With `release`, what the command
    // leaves running once it has ended is let go rather than kept (an application opened on
    // purpose). `input`, when given, is the command's standard input (the read end of a pipe;
    // this process's copy is closed). Returns false when the keeper could not start
    // (errorString() says why).
    bool startKept(const QString &keeper, const QString &program, const QStringList &arguments, bool release = false,
                   int input = -1);

    // The command itself has ended (commandFinished was emitted).
    bool commandEnded() const { return m_commandEnded; }
    // Its exit status, or the number of the signal that ended it; -1 when unknown (the keeper
    // went first).
    int commandExitCode() const { return m_commandExitCode; }
    // Why the command could not be started, when it could not.
    const std::optional<QString> &commandError() const { return m_commandError; }

    // Ends the whole tree: SIGTERM to every process now, SIGKILL `grace` later, at once when
    // zero. A sooner request wins; the keeper itself carries it out, so it holds even if
    // Nimbrel goes meanwhile.
    void endTree(std::chrono::milliseconds grace);
    // Something of the tree may still run (the keeper is still there).
    bool treeAlive() const { return state() != QProcess::NotRunning; }

Q_SIGNALS:
    // The command has ended; what it printed until then has been read.
    void commandFinished();

private:
    void readStatus();
    void finishCommand(int exitCode, std::optional<QString> error = std::nullopt);
    void closeStatus();

    int m_statusFd = -1;
    QSocketNotifier *m_statusNotifier = nullptr;
    QByteArray m_status;
    bool m_commandEnded = false;
    int m_commandExitCode = -1;
    std::optional<QString> m_commandError;
};

// The trees that commands left running, by the tag of whoever ran them (an agent's run),
// until that one ends them.
namespace KeptTrees {

// Holds `process` (tagged `tag`) until its tree ends by itself or end() or endAll() ends it;
// deletes it once its keeper has gone. Called while its command runs, so that ending the tag
// reaches it too; ownership stays with the caller until adopt().
void hold(KeptProcess *process, const QString &tag);
// The caller is done with `process`: it is deleted once its tree has ended (at once when it
// already has).
void adopt(KeptProcess *process);
// Ends the trees held for `tag`: SIGTERM now, SIGKILL after `grace`. Returns how many.
int end(const QString &tag, std::chrono::milliseconds grace);
// Every tree held, whatever its tag.
int endAll(std::chrono::milliseconds grace);
// How many trees are held for `tag` and still there (ended ones too, until their keeper goes).
int count(const QString &tag);

} // namespace KeptTrees
