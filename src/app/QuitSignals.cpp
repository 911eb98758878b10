/*
 * Brings Unix signals into the Qt event loop through a pipe: the handler writes the signal's
 * number, the notifier wakes the loop, and `readSignal` emits `received` in ordinary code. The
 * pipe and the saved actions are global, so one instance at a time can listen.
 */
#include "app/QuitSignals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::array quitSignals{SIGTERM, SIGINT, SIGHUP};

// The pipe the handler writes to; -1 when no instance listens.
int signalPipe[2] = {-1, -1};
struct sigaction previousActions[quitSignals.size()];

void onQuitSignal(int signal)
{
    // `write` may change `errno`, which the interrupted code may be about to read.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    if (signalPipe[1] >= 0)
        (void)!::write(signalPipe[1], &number, 1);
    errno = saved;
}

} // namespace

QuitSignals::QuitSignals(QObject *parent)
    : QObject(parent)
{
    // When another instance listens or the pipe fails, the signals keep their current actions.
    if (signalPipe[0] >= 0 || ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < quitSignals.size(); ++i)
        ::sigaction(quitSignals[i], &action, &previousActions[i]);
    m_notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::readSignal);
}

QuitSignals::~QuitSignals()
{
    if (!m_notifier)
        return;
    // Handlers go first, then the notifier, then the pipe, so neither is left using a closed
    // descriptor.
    for (size_t i = 0; i < quitSignals.size(); ++i)
        ::sigaction(quitSignals[i], &previousActions[i], nullptr);
    delete m_notifier;
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void QuitSignals::readSignal()
{
    // One byte per wake-up; if more are waiting, the notifier fires again.
    unsigned char number = 0;
    if (::read(signalPipe[0], &number, 1) != 1)
        return;
    Q_EMIT received(number);
}
