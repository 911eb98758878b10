#pragma once

#include <QMutex>
#include <chrono>
#include <optional>

// The running server's process identifier, readable and endable from any thread (the
// quit observer and the process's exit handler) without touching the manager's state.
class EngineProcessHandle
{
public:
    void setPid(qint64 pid);
    // Forgets `pid` if it is still the recorded one.
    void clearIf(qint64 pid);
    std::optional<qint64> pid() const;

    // Takes the identifier out under the lock, sends SIGTERM, and SIGKILL if the process is
    // still there after `grace`. Two concurrent calls signal at most once.
    void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(1500));

private:
    mutable QMutex m_lock;
    std::optional<qint64> m_pid;
};
