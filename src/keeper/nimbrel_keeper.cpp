// nimbrel-keeper: the parent of every command an agent runs, and of everything those commands
// start. It is a child subreaper: a process below it that loses its parent (a "&" in a
// subshell, a double fork, setsid, nohup, a daemon) is given back to the keeper, never to
// init, whatever it does with its session, its process group or its environment. Ending the
// keeper's tree therefore ends all of it.
//
//   nimbrel-keeper --status-fd N [--input-fd M] [--release] -- PROGRAM ARGUMENTS...
//
// PROGRAM starts at once, leading a process group of its own, with /dev/null as its standard
// input (file descriptor M instead, with --input-fd: a tool server that reads its requests
// there) and the keeper's standard output and error. When it ends, one line goes to file
// descriptor N: "exit CODE" or "signal NUMBER"; "error ERRNO" when it could not be started.
// What it left running stays below the keeper, which exits once nothing is left, or at once
// with --release (what is left then belongs to nobody: an application opened on purpose).
//
// Standard input is the keeper's control: a line "end MS" sends SIGTERM to every process of
// the tree and SIGKILL MS milliseconds later (at once for 0; a sooner request wins). The end
// of standard input (Nimbrel closed it, or has gone) and SIGHUP (the parent-death signal
// Nimbrel sets) kill the tree at once; SIGTERM and SIGINT end it with a two-second grace.
// After the SIGKILL the keeper exits once every process of the tree has been reaped.
//
// No Qt: this starts for every command and should cost a fork and an exec, nothing more.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr long defaultGraceMs = 2000;
// A process this keeper cannot signal (a set-user-ID program of another account) would keep
// the tree from ever emptying: after this long the keeper gives up on it.
constexpr long giveUpMs = 10000;

long nowMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return long(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void writeLine(int fd, const std::string &line)
{
    if (fd < 0)
        return;
    const std::string text = line + '\n';
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// Every process below this one: the whole table of processes is read (their parents from
// /proc/PID/stat), so nothing depends on the kernel's optional per-task children lists.
std::vector<pid_t> descendants()
{
    std::unordered_multimap<pid_t, pid_t> children;
    if (DIR *proc = ::opendir("/proc")) {
        while (const dirent *entry = ::readdir(proc)) {
            char *end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0')
                continue;
            const std::string path = std::string("/proc/") + entry->d_name + "/stat";
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            char buffer[512];
            const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
            ::close(fd);
            if (n <= 0)
                continue;
            buffer[n] = '\0';
            // "pid (name) state ppid ...": the name may hold spaces and parentheses.
            const char *close = std::strrchr(buffer, ')');
            if (!close || close[1] == '\0' || close[2] == '\0')
                continue;
            char state = 0;
            long parent = 0;
            if (std::sscanf(close + 2, "%c %ld", &state, &parent) == 2)
                children.emplace(pid_t(parent), pid_t(pid));
        }
        ::closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{::getpid()};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

void signalTree(int signal)
{
    for (const pid_t pid : descendants()) {
        ::kill(pid, signal);
        if (signal == SIGTERM)
            ::kill(pid, SIGCONT); // a stopped process only sees SIGTERM once it runs again
    }
}

struct Keeper
{
    int statusFd = -1;
    int inputFd = -1;
    bool release = false;
    pid_t command = 0;
    bool commandEnded = false;
    // When set, the moment every process of the tree gets SIGKILL.
    long killAt = -1;
    bool killed = false;
    long killedAt = 0;

    void reportEnd(int status)
    {
        commandEnded = true;
        if (WIFSIGNALED(status))
            writeLine(statusFd, "signal " + std::to_string(WTERMSIG(status)));
        else
            writeLine(statusFd, "exit " + std::to_string(WEXITSTATUS(status)));
        ::close(statusFd);
        statusFd = -1;
    }

    // Reaps what has ended; true when no child is left.
    bool reap()
    {
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid > 0) {
                if (pid == command)
                    reportEnd(status);
                continue;
            }
            if (pid < 0 && errno == EINTR)
                continue;
            return pid < 0 && errno == ECHILD;
        }
    }

    void end(long graceMs)
    {
        const long at = nowMs() + (graceMs > 0 ? graceMs : 0);
        if (killAt >= 0 && killAt <= at)
            return;
        killAt = at;
        if (graceMs > 0)
            signalTree(SIGTERM);
    }

    // Reads the control lines that have arrived; false at the end of the input.
    bool control()
    {
        static std::string pending;
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0)
            return errno == EINTR || errno == EAGAIN;
        if (n == 0)
            return false;
        pending.append(buffer, size_t(n));
        for (size_t line = pending.find('\n'); line != std::string::npos; line = pending.find('\n')) {
            const std::string text = pending.substr(0, line);
            pending.erase(0, line + 1);
            if (text.rfind("end ", 0) == 0)
                end(std::strtol(text.c_str() + 4, nullptr, 10));
        }
        if (pending.size() > 4096)
            pending.clear();
        return true;
    }
};

[[noreturn]] void usage()
{
    std::fputs("nimbrel-keeper --status-fd N [--input-fd M] [--release] -- PROGRAM ARGUMENTS...\n", stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    Keeper keeper;
    int first = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--status-fd" && i + 1 < argc) {
            keeper.statusFd = std::atoi(argv[++i]);
        } else if (argument == "--input-fd" && i + 1 < argc) {
            keeper.inputFd = std::atoi(argv[++i]);
        } else if (argument == "--release") {
            keeper.release = true;
        } else if (argument == "--") {
            first = i + 1;
            break;
        } else {
            usage();
        }
    }
    if (first < 0 || first >= argc)
        usage();
    if (keeper.statusFd >= 0)
        ::fcntl(keeper.statusFd, F_SETFD, FD_CLOEXEC);
    if (keeper.inputFd >= 0)
        ::fcntl(keeper.inputFd, F_SETFD, FD_CLOEXEC);

    // Before anything is started: every orphan below comes back here.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        writeLine(keeper.statusFd, "error " + std::to_string(errno));
        return 1;
    }
    // Nimbrel gone, even killed: the tree goes too (the end of standard input says it as well).
    ::prctl(PR_SET_PDEATHSIG, SIGHUP);

    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&handled, signal);
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &handled, &previous);
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);

    // The command reports a failed exec through this pipe; it closes on a successful one.
    int execPipe[2];
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        writeLine(keeper.statusFd, "error " + std::to_string(errno));
        return 1;
    }
    keeper.command = ::fork();
    if (keeper.command < 0) {
        writeLine(keeper.statusFd, "error " + std::to_string(errno));
        return 1;
    }
    if (keeper.command == 0) {
        ::close(execPipe[0]);
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        const int input = keeper.inputFd >= 0 ? keeper.inputFd : ::open("/dev/null", O_RDONLY);
        if (input >= 0 && input != STDIN_FILENO) {
            ::dup2(input, STDIN_FILENO);
            ::close(input);
        }
        ::execvp(argv[first], argv + first);
        const int reason = errno;
        (void)!::write(execPipe[1], &reason, sizeof reason);
        ::_exit(127);
    }
    ::setpgid(keeper.command, keeper.command);
    ::close(execPipe[1]);
    // The command's input is the command's alone: its end of file is Nimbrel closing it.
    if (keeper.inputFd >= 0)
        ::close(keeper.inputFd);
    int reason = 0;
    ssize_t got = 0;
    do {
        got = ::read(execPipe[0], &reason, sizeof reason);
    } while (got < 0 && errno == EINTR);
    ::close(execPipe[0]);
    if (got == ssize_t(sizeof reason)) {
        ::waitpid(keeper.command, nullptr, 0);
        writeLine(keeper.statusFd, "error " + std::to_string(reason));
        return 1;
    }
    // The keeper prints nothing: its copies of the output pipes would only keep them open.
    if (const int nothing = ::open("/dev/null", O_WRONLY); nothing >= 0) {
        ::dup2(nothing, STDOUT_FILENO);
        ::dup2(nothing, STDERR_FILENO);
        if (nothing > STDERR_FILENO)
            ::close(nothing);
    }
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);

    bool controlOpen = true;
    for (;;) {
        if (keeper.reap())
            return 0; // the command and everything it started have ended
        if (keeper.commandEnded && keeper.release && !keeper.killed && keeper.killAt < 0)
            return 0;

        const long now = nowMs();
        if (keeper.killAt >= 0 && now >= keeper.killAt) {
            if (!keeper.killed) {
                keeper.killed = true;
                keeper.killedAt = now;
            }
            signalTree(SIGKILL);
            if (keeper.reap())
                return 0;
            if (now - keeper.killedAt > giveUpMs)
                return 1;
        }

        int timeout = -1;
        if (keeper.killed)
            timeout = 20; // sweep again: what a dying process forked meanwhile came back here
        else if (keeper.killAt >= 0)
            timeout = int(std::max(0L, keeper.killAt - now));
        pollfd watched[2] = {{signals, POLLIN, 0}, {controlOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(watched, 2, timeout) < 0 && errno != EINTR)
            return 1;

        if (watched[1].revents != 0 && !keeper.control()) {
            controlOpen = false;
            keeper.end(0);
        }
        if (watched[0].revents & POLLIN) {
            signalfd_siginfo info{};
            while (::read(signals, &info, sizeof info) == ssize_t(sizeof info)) {
                switch (info.ssi_signo) {
                case SIGTERM:
                case SIGINT:
                    keeper.end(defaultGraceMs);
                    break;
                case SIGHUP:
                case SIGQUIT:
                    keeper.end(0);
                    break;
                default:
                    break; // SIGCHLD: reaped at the top of the loop
                }
            }
        }
    }
}
