/*
 * Finds the listening sockets of given processes and tries to connect to them as `nobody`.
 * listeningSockets() joins two views of /proc by socket inode: the processes' open descriptors and
 * the kernel's socket tables. exposure() takes such a list, checks that the Unix paths exist and
 * passes it to reachableByNobody(), which forks a child that gives up root and sends back one byte
 * per socket through a pipe. The parent keeps its own account throughout. children() is a separate
 * search of /proc by parent pid.
 */
#include "OtherAccount.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace OtherAccount {

namespace {

QSet<QByteArray> socketInodes(qint64 pid)
{
    // Inodes stay decimal text, as the socket tables print them, so the two compare directly. A
    // process that has gone gives an empty set.
    QSet<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    // QDir leaves out sockets, FIFOs and device files unless QDir::System is given.
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const ssize_t size = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target, sizeof(target) - 1);
        const QByteArray text(target, size > 0 ? size : 0); // "socket:[12345]"
        // The prefix is 8 characters and the closing bracket one more: "socket:[12345]" has 14,
        // and 14 - 9 = 5 leaves "12345".
        if (text.startsWith("socket:["))
            inodes << text.mid(8, text.size() - 9);
    }
    return inodes;
}

QList<QByteArrayList> table(const QString &path)
{
    QFile file(path);
    QList<QByteArrayList> rows;
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    file.readLine(); // the header
    while (!file.atEnd()) {
        QByteArrayList fields;
        // Columns are padded with runs of spaces, which split into empty fields; dropping those
        // keeps the column numbers fixed.
        for (const QByteArray &field : file.readLine().trimmed().split(' '))
            if (!field.isEmpty())
                fields << field;
        rows << fields;
    }
    return rows;
}

// "0100007F:9C40" (the kernel's words in host order) as an address in network order and a port.
std::pair<QByteArray, quint16> tcpAddress(const QByteArray &field)
{
    const qsizetype colon = field.indexOf(':');
    const QByteArray hex = field.left(colon);
    QByteArray address;
    for (qsizetype word = 0; word < hex.size(); word += 8) {
        const quint32 value = hex.mid(word, 8).toUInt(nullptr, 16);
        address.append(reinterpret_cast<const char *>(&value), 4); // back to the bytes the kernel held
    }
    return {address, quint16(field.mid(colon + 1).toUInt(nullptr, 16))};
}

// Whether a connection to `socket` gets through, within two seconds.
bool connects(const Listening &socket)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNIX;
    if (socket.kind == Listening::Kind::Unix) {
        auto *unixAddress = reinterpret_cast<sockaddr_un *>(&storage);
        unixAddress->sun_family = AF_UNIX;
        // /proc shows the leading NUL of an abstract name as "@", so it is turned back here.
        const QByteArray path = socket.address.startsWith('@') ? '\0' + socket.address.mid(1) : socket.address;
        std::memcpy(unixAddress->sun_path, path.constData(), std::min(size_t(path.size()), sizeof(unixAddress->sun_path) - 1));
        // An abstract name is delimited by the length alone, so a counted terminator would make it
        // another name. A file path does count its NUL: with sun_path at offset 2, "/run/a" gives
        // 2 + 6 + 1 = 9, and "@bus" gives 2 + 4 = 6.
        length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (socket.address.startsWith('@') ? 0 : 1));
    } else if (socket.kind == Listening::Kind::Tcp) {
        family = AF_INET;
        auto *inet = reinterpret_cast<sockaddr_in *>(&storage);
        inet->sin_family = AF_INET;
        inet->sin_port = htons(socket.port);
        std::memcpy(&inet->sin_addr, socket.address.constData(), 4);
        // A listener on every interface also takes loopback connections, so loopback serves as the
        // destination.
        if (inet->sin_addr.s_addr == INADDR_ANY)
            inet->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    } else {
        family = AF_INET6;
        auto *inet6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        inet6->sin6_family = AF_INET6;
        inet6->sin6_port = htons(socket.port);
        std::memcpy(&inet6->sin6_addr, socket.address.constData(), 16);
        if (IN6_IS_ADDR_UNSPECIFIED(&inet6->sin6_addr))
            inet6->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    }
    // Non-blocking, so that poll() below can limit the wait.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool through = ::connect(fd, reinterpret_cast<sockaddr *>(&storage), length) == 0;
    // Any other error, such as a Unix path without permission, counts at once as not getting
    // through.
    if (!through && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof(error);
        // A failed connection also wakes poll(), so SO_ERROR has to tell success from refusal; a
        // timeout returns 0.
        through = ::poll(&wait, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(fd);
    return through;
}

} // namespace

QString Listening::text() const
{
    switch (kind) {
    case Kind::Tcp:
    case Kind::Tcp6: {
        // The IPv4 overload of setAddress takes a number in host order, the IPv6 one takes the
        // bytes in network order.
        QHostAddress host;
        if (kind == Kind::Tcp)
            host.setAddress(ntohl(*reinterpret_cast<const quint32 *>(address.constData())));
        else
            host.setAddress(reinterpret_cast<const quint8 *>(address.constData()));
        return QStringLiteral("pid %1 tcp %2:%3").arg(pid).arg(host.toString()).arg(port);
    }
    case Kind::Unix:
        break;
    }
    return QStringLiteral("pid %1 unix %2").arg(pid).arg(QString::fromLocal8Bit(address));
}

QString unavailable()
{
    // The probe's child can change its groups and ids only if it starts with root's effective uid.
    if (::geteuid() != 0)
        return QStringLiteral("the test runs as uid %1: only root can try the sockets as another account").arg(::geteuid());
    if (::getpwnam("nobody") == nullptr)
        return QStringLiteral("no account named nobody on this computer");
    return {};
}

QList<Listening> listeningSockets(const QList<qint64> &pids, const QSet<quint16> &publicPorts)
{
    // A socket shared by several of the processes, as after a fork, is reported once, under the
    // last of them in `pids`.
    QHash<QByteArray, qint64> owner;
    for (qint64 pid : pids)
        for (const QByteArray &inode : socketInodes(pid))
            owner.insert(inode, pid);
    QList<Listening> found;
    for (const auto &[path, kind] : {std::pair{QStringLiteral("/proc/net/tcp"), Listening::Kind::Tcp},
                                     std::pair{QStringLiteral("/proc/net/tcp6"), Listening::Kind::Tcp6}}) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        for (const QByteArrayList &row : table(path)) {
            // 0A is the kernel's TCP_LISTEN state. The size test comes first because the inode is
            // the tenth field.
            if (row.size() < 10 || row.at(3) != "0A" || !owner.contains(row.at(9)))
                continue;
            const auto [address, port] = tcpAddress(row.at(1));
            if (!publicPorts.contains(port))
                found << Listening{kind, address, port, owner.value(row.at(9))};
        }
    }
    // Num RefCount Protocol Flags Type St Inode [Path]; a listening socket has __SO_ACCEPTCON.
    for (const QByteArrayList &row : table(QStringLiteral("/proc/net/unix"))) {
        if (row.size() < 7 || !owner.contains(row.at(6)) || (row.at(3).toUInt(nullptr, 16) & 0x10000) == 0)
            continue;
        // The path column is optional, hence value(), which gives an empty address when it is
        // absent.
        found << Listening{Listening::Kind::Unix, row.value(7), 0, owner.value(row.at(6))};
    }
    return found;
}

QStringList reachableByNobody(const QList<Listening> &sockets, QString *problem)
{
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody) {
        *problem = QStringLiteral("no account named nobody");
        return {};
    }
    // Copied out because getpwnam() returns static storage that a later lookup may overwrite.
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    int results[2];
    if (::pipe(results) != 0) {
        *problem = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // As `nobody`: no groups of root's, then the group and the user, for good.
        ::close(results[0]);
        // The groups go first, since after setresuid() the process may no longer change them.
        // Setting the real, effective and saved ids together leaves none to switch back to.
        // _exit() keeps the child from running the test's exit handlers or flushing its copied
        // buffers.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0
            || ::geteuid() != uid)
            ::_exit(2);
        for (const Listening &socket : sockets) {
            const char answer = connects(socket) ? '1' : '0';
            if (::write(results[1], &answer, 1) != 1)
                ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(results[1]);
    QByteArray answers;
    char buffer[256];
    // Reads until end of file, which comes only when no write end is open; that is why the parent
    // has closed its own. Reading before waitpid() also keeps a child with a full pipe from
    // blocking forever.
    for (ssize_t got; (got = ::read(results[0], buffer, sizeof(buffer))) > 0;)
        answers.append(buffer, got);
    ::close(results[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Too few answers would shift or lose results, so a partial run counts as no run. The status
    // shown is the raw wait status: exit code 2 appears as 512.
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || answers.size() != sockets.size()) {
        *problem = QStringLiteral("the probe as nobody did not run to its end (status %1)").arg(status);
        return {};
    }
    QStringList reached;
    for (qsizetype i = 0; i < sockets.size(); ++i)
        if (answers.at(i) == '1')
            reached << sockets.at(i).text();
    return reached;
}

QString exposure(const QList<Listening> &sockets)
{
    for (const Listening &socket : sockets) {
        if (socket.kind == Listening::Kind::Unix && !QFile::exists(QFile::decodeName(socket.address)))
            return QStringLiteral("not where it is listed: ") + socket.text();
    }
    QString problem;
    const QStringList reached = reachableByNobody(sockets, &problem);
    // Tested before `reached`, which is also empty when the probe failed and would read as nothing
    // exposed.
    if (!problem.isEmpty())
        return problem;
    return reached.isEmpty() ? QString() : QStringLiteral("nobody connects to:\n") + reached.join(u'\n');
}

QList<qint64> children(qint64 parent, const QByteArray &needle)
{
    QList<qint64> found;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // "pid (name) state ppid …": the name may hold spaces, the fields after it do not.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // For "812 (my app) S 700 …" the fields begin with "S" and "700", the state and the parent
        // pid.
        if (fields.value(0) == "Z" || fields.value(1).toLongLong() != parent)
            continue;
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // An empty needle matches any command line. A process that ends between the listing and
        // this open is skipped.
        if (!commandLine.open(QIODevice::ReadOnly) || (!needle.isEmpty() && !commandLine.readAll().contains(needle)))
            continue;
        found << pid.toLongLong();
    }
    return found;
}

} // namespace OtherAccount
