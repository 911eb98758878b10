#include "machines/SocketFolder.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMutex>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A socket's path must fit sockaddr_un with room for the name Nimbrel gives it.
constexpr qsizetype longestFolder = qsizetype(sizeof(sockaddr_un::sun_path)) - 40;

// The runtime folder's "nimbrel" folder, made 0700 when absent; empty when the runtime folder
// is unset, not the user's own, open to others, or the folder cannot be made private.
QString runtimeFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !runtime.startsWith('/'))
        return {};
    struct stat base{};
    // A runtime folder that others may write into could have the folder swapped under us.
    if (::lstat(runtime.constData(), &base) != 0 || !S_ISDIR(base.st_mode) || base.st_uid != ::geteuid()
        || (base.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {};
    const QByteArray folder = runtime + (runtime.endsWith('/') ? "nimbrel" : "/nimbrel");
    if (::mkdir(folder.constData(), S_IRWXU) != 0 && errno != EEXIST)
        return {};
    struct stat own{};
    if (::lstat(folder.constData(), &own) != 0 || !S_ISDIR(own.st_mode) || own.st_uid != ::geteuid())
        return {};
    // Ours but opened up (by hand, by a script): closed again.
    if ((own.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::chmod(folder.constData(), S_IRWXU) != 0)
        return {};
    const QString path = QString::fromLocal8Bit(folder);
    return SocketFolder::isPrivate(path) && path.size() <= longestFolder ? path : QString();
}

// This process's own folder under the temporary folder, made once and removed at exit.
struct TemporaryFolder
{
    QString path;
    ~TemporaryFolder()
    {
        if (!path.isEmpty())
            QDir(path).removeRecursively();
    }
};

QString temporaryFolder(QString *problem)
{
    static QMutex mutex;
    static TemporaryFolder folder;
    const QMutexLocker lock(&mutex);
    if (folder.path.isEmpty()) {
        // The temporary folder of the environment, unless its name would not fit a socket's path.
        QString base = QDir::tempPath();
        if (base.size() > longestFolder - 16)
            base = QStringLiteral("/tmp");
        QByteArray pattern = QFile::encodeName(base + QStringLiteral("/nimbrel-XXXXXX"));
        if (::mkdtemp(pattern.data()) == nullptr) { // 0700 by mkdtemp
            if (problem)
                *problem = QStringLiteral("Impossible de créer un dossier privé dans %1 : %2").arg(base, QString::fromLocal8Bit(std::strerror(errno)));
            return {};
        }
        folder.path = QFile::decodeName(pattern);
    }
    if (!SocketFolder::isPrivate(folder.path)) {
        if (problem)
            *problem = QStringLiteral("Le dossier privé %1 n'est plus réservé à cet utilisateur.").arg(folder.path);
        return {};
    }
    return folder.path;
}

} // namespace

namespace SocketFolder {

bool isPrivate(const QString &directory)
{
    struct stat status{};
    return ::lstat(QFile::encodeName(directory).constData(), &status) == 0 && S_ISDIR(status.st_mode)
           && status.st_uid == ::geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

QString path(QString *problem)
{
    const QString runtime = runtimeFolder();
    return runtime.isEmpty() ? temporaryFolder(problem) : runtime;
}

QString newSocket(const QString &kind, QString *problem)
{
    static std::atomic<int> counter{0};
    const QString folder = path(problem);
    if (folder.isEmpty())
        return {};
    return QStringLiteral("%1/%2-%3-%4").arg(folder, kind).arg(::getpid()).arg(++counter);
}

} // namespace SocketFolder
