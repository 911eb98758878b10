#include "engine/EngineProcessHandle.h"

#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <csignal>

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
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return;
        QThread::msleep(50);
    }
    if (!(::kill(pid, 0) != 0 && errno == ESRCH))
        ::kill(pid, SIGKILL);
}
