// Finding the llama-server executable, and fetching the pinned release when none is there.
#include "engine/EngineManager.h"

#include "core/AppPaths.h"
#include "engine/StartFailure.h"
#include "engine/SystemInfo.h"

#include <QCoreApplication>
#include <QCoroProcess>
#include <QCoroThread>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThread>

namespace {

// Gives lower-case hex, and an empty array when the file cannot be opened or read; ensureEngine()
// refuses an empty digest like a wrong one.
QByteArray sha256Hex(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return hash.result().toHex();
}

// Hashing a large archive takes a moment: do it off the main thread.
QCoro::Task<QByteArray> sha256HexInBackground(QString path)
{
    QByteArray digest;
    std::unique_ptr<QThread> worker(QThread::create([&digest, path] { digest = sha256Hex(path); }));
    worker->start();
    auto finished = qCoro(worker.get());
    QCoro::Task<bool> hashed = finished.waitForFinished();
    co_await std::move(hashed);
    co_return digest;
}

// Both tests are needed: a directory usually carries the execute bit too, so isExecutable() alone
// would accept one. QFileInfo follows symbolic links, so a link to an executable counts.
bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

EngineConfig EngineConfig::defaults()
{
    EngineConfig config;
    // Without an application object the directory stays empty, and bundledEngineExe() then looks
    // for no carried engine.
    config.applicationDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    config.releaseBaseUrl = qEnvironmentVariableIsEmpty("NIMBREL_ENGINE_BASE_URL")
                                ? QStringLiteral("https://github.com")
                                : qEnvironmentVariable("NIMBREL_ENGINE_BASE_URL");
    config.machine = SystemInfo::machineName();
    // The keys are the names machineArch() returns. The digests belong to the archives of
    // EngineManager::release: change that constant without them and ensureEngine() rejects each
    // download.
    config.pinnedSha256 = {
        {QStringLiteral("x64"), "f73bf8f1ceb0d3c84302081b3272d48e6a3ddbfb218fb23957e8a1b87d6f0c84"},
        {QStringLiteral("arm64"), "554e6efa4a8fd0e47e18cc28fa36bbacde88cf03a3f631334b5a674e2f777e5a"},
    };
    return config;
}

std::optional<QString> EngineManager::bundledEngineExe() const
{
    if (m_config.applicationDir.isEmpty())
        return std::nullopt;
    const QDir appDir(m_config.applicationDir);
    for (const QString &candidate : {appDir.filePath(QStringLiteral("Engine/llama-server")),
                                     appDir.filePath(QStringLiteral("../share/nimbrel/Engine/llama-server"))}) {
        // The first executable found wins, so Engine/ beside the program goes before the shared
        // directory. cleanPath() folds the "..": from /opt/app/bin the second candidate becomes
        // /opt/app/share/nimbrel/Engine/llama-server.
        if (isExecutableFile(candidate))
            return QDir::cleanPath(candidate);
    }
    return std::nullopt;
}

// A carried engine takes precedence over a fetched one. The fallback path is returned whether or
// not a file is there; engineExeExists() is the variant that checks.
QString EngineManager::engineExe() const
{
    if (const std::optional<QString> bundled = bundledEngineExe())
        return *bundled;
    return QDir(AppPaths::engineDir()).filePath(QLatin1String(releaseDirectory) + QStringLiteral("/llama-server"));
}

bool EngineManager::isEngineInstalled() const
{
    // A directory or a file that cannot run is no engine: fetching again repairs it.
    return isExecutableFile(engineExe());
}

std::optional<QString> EngineManager::engineExeExists() const
{
    if (!isEngineInstalled())
        return std::nullopt;
    return engineExe();
}

// The match is exact and case-sensitive. Any other name, "i686" for instance, gives an empty
// string, which ensureEngine() turns into a failed state before any download.
QString EngineManager::machineArch(const QString &machine)
{
    if (machine == QLatin1String("x86_64") || machine == QLatin1String("amd64"))
        return QStringLiteral("x64");
    if (machine == QLatin1String("aarch64") || machine == QLatin1String("arm64"))
        return QStringLiteral("arm64");
    return {};
}

// For "x64" this gives "llama-b8967-bin-ubuntu-x64.tar.gz", used both in the download address and
// as the local file name.
QString EngineManager::archiveFileName(const QString &arch)
{
    return QStringLiteral("llama-%1-bin-ubuntu-%2.tar.gz").arg(QLatin1String(release), arch);
}

QUrl EngineManager::archiveURL(const QString &arch) const
{
    QString base = m_config.releaseBaseUrl;
    // The path appended below starts with its own slash, so a base given with one or more trailing
    // slashes yields the same address as one without.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + QStringLiteral("/ggml-org/llama.cpp/releases/download/%1/").arg(QLatin1String(release))
                + archiveFileName(arch));
}

// The outcome shows only in the state and on disk: the task carries no result, so a caller has to
// look for the executable afterwards.
QCoro::Task<> EngineManager::ensureEngine()
{
    if (isEngineInstalled()) {
        // Only Idle moves to ready here; any other state, a failure included, is left as it is.
        if (m_state.kind == EngineState::Kind::Idle)
            setState(EngineState::ready());
        co_return;
    }
    // A call made during an installation returns at once without waiting for it, so two downloads
    // never share the archive path. Failed passes, which allows a new try.
    if (m_state.kind != EngineState::Kind::Idle && m_state.kind != EngineState::Kind::Failed)
        co_return;

    const QString arch = machineArch(m_config.machine);
    if (arch.isEmpty()) {
        setState(EngineState::failed(QStringLiteral(
            "Moteur local absent : cette version de Nimbrel doit embarquer son propre llama-server pour cette architecture.")));
        co_return;
    }

    setState(EngineState::installingEngine(0.0));
    // The manager may be destroyed during any of the waits below. This pointer lives in the
    // coroutine's frame and turns null then, so it is tested after each co_await before a member
    // is touched.
    QPointer<EngineManager> self(this);
    const QString archive = QDir(AppPaths::engineDir()).filePath(archiveFileName(arch));
    QCoro::Task<std::optional<DownloadFailure>> fetch = DownloadManager::download(
        archiveURL(arch), archive,
        [self](double fraction) {
            // Progress is published only while the state is still InstallingEngine; a late report
            // would otherwise overwrite a state set meanwhile.
            if (self && self->m_state.kind == EngineState::Kind::InstallingEngine)
                self->setState(EngineState::installingEngine(fraction));
        },
        m_config.download);
    const std::optional<DownloadFailure> failure = co_await std::move(fetch);
    if (!self)
        co_return;
    if (failure) {
        setState(EngineState::failed(QStringLiteral("Impossible de télécharger le moteur : ") + failure->description));
        co_return;
    }

    // The archive holds code that will run here: unpack nothing that is not the pinned release.
    QCoro::Task<QByteArray> hashing = sha256HexInBackground(archive);
    const QByteArray digest = co_await std::move(hashing);
    if (!self)
        co_return;
    // The empty test matters for an architecture with no pinned digest: value() is then empty and
    // would equal the digest of an unreadable file. The pin is lowered because toHex() writes
    // lower case.
    if (digest.isEmpty() || digest != m_config.pinnedSha256.value(arch).toLower()) {
        QFile::remove(archive);
        setState(EngineState::failed(QStringLiteral(
            "Impossible de télécharger le moteur : l'empreinte de l'archive ne correspond pas à la version attendue.")));
        co_return;
    }

    // tar overwrites files but deletes none, so leftovers of an earlier extraction would mix with
    // the new release. This comes after the digest check: a refused archive leaves the directory
    // untouched.
    QDir(QDir(AppPaths::engineDir()).filePath(QLatin1String(releaseDirectory))).removeRecursively();
    QProcess tar;
    tar.start(m_config.tarProgram, {QStringLiteral("-xzf"), archive, QStringLiteral("-C"), AppPaths::engineDir()});
    // Blocking, for the exec alone (a few milliseconds): QCoro's wait would only hear "started",
    // and a program that cannot start would keep the window waiting its 30 s timeout.
    if (!tar.waitForStarted()) {
        setState(EngineState::failed(QStringLiteral("Impossible de télécharger le moteur : ")
                                     + StartFailure::describe(m_config.tarProgram, tar.errorString())));
        co_return;
    }
    // -1 lifts the time limit, since unpacking may be slow on some disks.
    QCoro::Task<bool> unpacked = qCoro(tar).waitForFinished(std::chrono::milliseconds(-1));
    co_await std::move(unpacked);
    if (!self)
        co_return;
    QFile::remove(archive);

    // The archive must unpack into releaseDirectory, where engineExe() looks: under another
    // directory name the engine counts as missing even when tar succeeded.
    if (isEngineInstalled())
        setState(EngineState::ready());
    else
        setState(EngineState::failed(QStringLiteral("Moteur introuvable après extraction.")));
}
