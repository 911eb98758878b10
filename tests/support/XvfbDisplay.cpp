/*
 * Forks a child that becomes Xvfb, reads its display number from a pipe and points this process's
 * environment at it, leaving an exit handler to stop the server.
 */
#include "XvfbDisplay.h"

#include <QByteArray>

#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

namespace {

pid_t server = 0;

void stopServer()
{
    // Zero means no server is left to stop; kill with pid 0 would signal this process's whole
    // group.
    if (server > 0) {
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
        server = 0;
    }
}

} // namespace

QString startXvfb(const char *screen)
{
    // Xvfb picks a free display itself and writes its number on the descriptor it is given.
    int channel[2];
    if (::pipe(channel) != 0)
        return QStringLiteral("Xvfb : pipe impossible");
    const QByteArray descriptor = QByteArray::number(channel[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return QStringLiteral("Xvfb : fork impossible");
    if (pid == 0) {
        ::close(channel[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlives a crashed test
        // A parent that died before prctl ran would trigger no signal; the changed parent pid
        // reveals it.
        if (::getppid() != parent)
            ::_exit(1);
        ::execlp("Xvfb", "Xvfb", "-displayfd", descriptor.constData(), "-screen", "0", screen, "-nolisten", "tcp",
                 "-noreset", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(channel[1]);
    server = pid;
    std::atexit(stopServer);
    QByteArray number;
    char c = 0;
    // Blocks until the newline; if exec fails, the child's exit closes the last write end and
    // number stays empty.
    while (::read(channel[0], &c, 1) == 1 && c != '\n')
        number.append(c);
    ::close(channel[0]);
    if (number.isEmpty()) {
        stopServer();
        return QStringLiteral("Xvfb n'a pas démarré (paquet xvfb absent ? ./nimbrel setup l'installe)");
    }
    // A number of 99 gives ":99".
    qputenv("DISPLAY", ':' + number);
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    return {};
}

} // namespace TestSupport
