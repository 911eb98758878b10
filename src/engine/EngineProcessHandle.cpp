#include "engine/EngineProcessHandle.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <csignal>

namespace {

// Gone, or exited and waiting to be reaped: a zombie answers signal 0 like a live process,
// and our own child stays one until the event loop collects it, which cannot happen while
// the main thread waits here.
bool hasExited(pid_t pid)
{
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    const char state = close >= 0 && close + 2 < line.size() ? line.at(close + 2) : '?';
    return state == 'Z' || state == 'X';
}

} // namespace

void EngineProcessHandle::setPid(qint64 pid)
{
    QMutexLocker locker(&m_lock);
    m_pid = pid;
}

void EngineProcessHandle::clearIf(qint64 pid)
{
    QMutexLocker locker(&m_lock);
    if (m_pid == pid)
        m_pid.reset();
}

std::optional<qint64> EngineProcessHandle::pid() const
{
    QMutexLocker locker(&m_lock);
    return m_pid;
}

void EngineProcessHandle::terminate(std::chrono::milliseconds grace)
{
    std::optional<qint64> taken;
    {
        QMutexLocker locker(&m_lock);
        taken.swap(m_pid);
    }
    if (!taken || *taken <= 0)
        return;
    const pid_t pid = pid_t(*taken);
    ::kill(pid, SIGTERM);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < grace.count()) {
        if (hasExited(pid))
            return;
        QThread::msleep(50);
    }
    if (!hasExited(pid))
        ::kill(pid, SIGKILL);
}
