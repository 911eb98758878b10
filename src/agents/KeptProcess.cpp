#include "agents/KeptProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// How long the output the command printed before its end may take to be read: a process it
// left in the background may go on printing, which is not waited for.
constexpr std::chrono::milliseconds outputDrain{200};

bool canRun(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

KeptProcess::KeptProcess(QObject *parent)
    : QProcess(parent)
{
    // The keeper gone without a word on its status line (killed): the command's end is not
    // known, but nothing of it is left to wait for.
    connect(this, &QProcess::finished, this, [this] {
        readStatus();
        if (!m_commandEnded)
            finishCommand(-1);
    });
}

KeptProcess::~KeptProcess()
{
    if (state() != QProcess::NotRunning) {
        // The end of its control input: the keeper kills its tree at once and goes.
        closeWriteChannel();
        if (!waitForFinished(2000))
            kill();
        waitForFinished(1000);
    }
    closeStatus();
}

QString KeptProcess::keeperProgram()
{
    if (const QString chosen = qEnvironmentVariable("NIMBREL_KEEPER"); !chosen.isEmpty())
        return canRun(chosen) ? chosen : QString();
    if (!QCoreApplication::instance())
        return {};
    const QDir here(QCoreApplication::applicationDirPath());
    for (const QString &candidate :
         {here.filePath(QStringLiteral("nimbrel-keeper")), here.filePath(QStringLiteral("../libexec/nimbrel/nimbrel-keeper"))}) {
        if (canRun(candidate))
            return QDir::cleanPath(candidate);
    }
    return {};
}

bool KeptProcess::startKept(const QString &keeper, const QString &program, const QStringList &arguments, bool release,
                            int input)
{
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        setErrorString(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const int statusWrite = status[1];
    m_statusFd = status[0];
    ::fcntl(m_statusFd, F_SETFL, ::fcntl(m_statusFd, F_GETFL) | O_NONBLOCK);

    QStringList keeperArguments{QStringLiteral("--status-fd"), QString::number(statusWrite)};
    if (input >= 0)
        keeperArguments << QStringLiteral("--input-fd") << QString::number(input);
    if (release)
        keeperArguments << QStringLiteral("--release");
    keeperArguments << QStringLiteral("--") << program << arguments;
    setProgram(keeper.isEmpty() ? QStringLiteral("nimbrel-keeper") : keeper);
    setArguments(keeperArguments);
    setChildProcessModifier([statusWrite, input] {
        // Apart from Nimbrel's process group: a Ctrl+C on Nimbrel's terminal is Nimbrel's to
        // handle, and it ends the runs' commands itself.
        ::setpgid(0, 0);
        // If Nimbrel dies before the keeper has started, the keeper still hears of it.
        ::prctl(PR_SET_PDEATHSIG, SIGHUP);
        // The status line's end of the pipe (and the command's input) are the only descriptors
        // the keeper inherits.
        ::fcntl(statusWrite, F_SETFD, 0);
        if (input >= 0)
            ::fcntl(input, F_SETFD, 0);
    });
    start();
    ::close(statusWrite);
    if (input >= 0)
        ::close(input);
    if (!waitForStarted(-1)) {
        closeStatus();
        return false;
    }
    m_statusNotifier = new QSocketNotifier(m_statusFd, QSocketNotifier::Read, this);
    connect(m_statusNotifier, &QSocketNotifier::activated, this, [this] { readStatus(); });
    return true;
}

void KeptProcess::endTree(std::chrono::milliseconds grace)
{
    if (state() == QProcess::NotRunning)
        return;
    if (grace.count() <= 0) {
        closeWriteChannel();
        return;
    }
    write(QByteArrayLiteral("end ") + QByteArray::number(qint64(grace.count())) + '\n');
}

void KeptProcess::readStatus()
{
    if (m_statusFd < 0)
        return;
    bool closed = false;
    for (;;) {
        char buffer[128];
        const ssize_t n = ::read(m_statusFd, buffer, sizeof buffer);
        if (n > 0) {
            m_status.append(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        closed = n == 0;
        break;
    }
    const qsizetype line = m_status.indexOf('\n');
    if (line < 0) {
        if (closed)
            closeStatus();
        return;
    }
    const QList<QByteArray> words = m_status.left(line).split(' ');
    closeStatus();
    if (m_commandEnded || words.size() != 2)
        return;
    const int value = words.at(1).toInt();
    if (words.at(0) == "error")
        finishCommand(-1, QString::fromLocal8Bit(std::strerror(value)));
    else
        finishCommand(value);
}

void KeptProcess::finishCommand(int exitCode, std::optional<QString> error)
{
    if (m_commandEnded)
        return;
    m_commandEnded = true;
    m_commandExitCode = exitCode;
    m_commandError = std::move(error);
    // What the command printed before it ended is in the pipes already: read it now, before
    // anyone looks at the output.
    if (state() != QProcess::NotRunning) {
        const QDeadlineTimer deadline(outputDrain);
        for (const ProcessChannel channel : {StandardOutput, StandardError}) {
            setCurrentReadChannel(channel);
            while (state() != QProcess::NotRunning && !deadline.hasExpired() && waitForReadyRead(0)) {
            }
        }
        setCurrentReadChannel(StandardOutput);
    }
    Q_EMIT commandFinished();
}

void KeptProcess::closeStatus()
{
    if (m_statusNotifier) {
        m_statusNotifier->setEnabled(false);
        m_statusNotifier->deleteLater();
        m_statusNotifier = nullptr;
    }
    if (m_statusFd >= 0) {
        ::close(m_statusFd);
        m_statusFd = -1;
    }
}

namespace KeptTrees {

namespace {

struct Held
{
    QPointer<KeptProcess> process;
    QString tag;
};

QList<Held> &held()
{
    static QList<Held> list;
    return list;
}

void forgetGone()
{
    held().removeIf([](const Held &entry) { return !entry.process; });
}

} // namespace

void hold(KeptProcess *process, const QString &tag)
{
    forgetGone();
    held().append(Held{process, tag});
}

void adopt(KeptProcess *process)
{
    if (!process)
        return;
    if (!process->treeAlive()) {
        delete process;
        return;
    }
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
}

int end(const QString &tag, std::chrono::milliseconds grace)
{
    forgetGone();
    int count = 0;
    for (Held &entry : held()) {
        if (entry.tag != tag || !entry.process->treeAlive())
            continue;
        entry.process->endTree(grace);
        ++count;
    }
    return count;
}

int endAll(std::chrono::milliseconds grace)
{
    forgetGone();
    int count = 0;
    for (Held &entry : held()) {
        if (!entry.process->treeAlive())
            continue;
        entry.process->endTree(grace);
        ++count;
    }
    return count;
}

int count(const QString &tag)
{
    forgetGone();
    return int(std::count_if(held().cbegin(), held().cend(), [&tag](const Held &entry) {
        return entry.tag == tag && entry.process->treeAlive();
    }));
}

} // namespace KeptTrees
