#include "engine/EngineManager.h"

#include "core/AppPaths.h"
#include "engine/ServerContract.h"
#include "engine/SystemInfo.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTimer>
#include <QUuid>

#include <csignal>
#include <sys/prctl.h>

namespace {

constexpr int fallbackPort = 8391;

int chooseFreePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return fallbackPort;
    const int port = probe.serverPort();
    probe.close();
    return port > 0 ? port : fallbackPort;
}

} // namespace

EngineManager::EngineManager(QObject *parent)
    : EngineManager(EngineConfig::defaults(), parent)
{
}

EngineManager::EngineManager(EngineConfig config, QObject *parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_apiKey(QUuid::createUuid().toByteArray(QUuid::Id128) + QUuid::createUuid().toByteArray(QUuid::Id128))
{
    // The observer holds the handle, not the manager: ending the server at quit needs
    // nothing else, and the connection dies with the manager.
    std::weak_ptr<EngineProcessHandle> handle = m_engineProcess;
    if (QCoreApplication *app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [handle] {
            if (auto alive = handle.lock())
                alive->terminate();
        });
    }
}

EngineManager::~EngineManager()
{
    m_engineProcess->terminate();
    if (m_process) {
        m_process->disconnect(this);
        m_process->waitForFinished(1000);
    }
}

void EngineManager::setState(const EngineState &state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged();
}

void EngineManager::setHasVision(bool hasVision)
{
    if (m_hasVision == hasVision)
        return;
    m_hasVision = hasVision;
    Q_EMIT hasVisionChanged();
}

void EngineManager::setPort(int port)
{
    if (m_port == port)
        return;
    m_port = port;
    Q_EMIT portChanged();
}

std::optional<QString> EngineManager::chatURL() const
{
    if (m_state.kind != EngineState::Kind::Running || m_port <= 0)
        return std::nullopt;
    return ServerContract::baseURL(m_port);
}

std::optional<QString> EngineManager::activeModelID() const
{
    if (m_state.kind != EngineState::Kind::Running)
        return std::nullopt;
    return m_state.modelId;
}

QString EngineManager::resourceSummary() const
{
    return resourceSummary(SystemInfo::activeProcessors(), SystemInfo::physicalMemoryBytes(), gpuBackend());
}

QString EngineManager::resourceSummary(int processors, qint64 memoryBytes, const QString &gpuBackend)
{
    const qint64 gibibytes = qMax<qint64>(1, memoryBytes >> 30);
    return QStringLiteral("CPU ×%1 · RAM %2 Go verrouillée · %3")
        .arg(processors)
        .arg(gibibytes)
        .arg(gpuBackend.isEmpty() ? QStringLiteral("GPU non exposé par ce backend")
                                  : QStringLiteral("GPU ") + gpuBackend);
}

bool EngineManager::isVisionCapable(const QString &directory)
{
    const QStringList entries =
        QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return std::any_of(entries.begin(), entries.end(),
                       [](const QString &name) { return name.toLower().endsWith(QLatin1String(".mmproj")); });
}

void EngineManager::appendToLog(const QString &text)
{
    QFile log(AppPaths::serverLogURL());
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(text.toUtf8());
}

void EngineManager::detectGpuBackendIfNeeded(const QString &exe)
{
    if (m_backendChecked)
        return;
    m_backendChecked = true;
    // Blocks the window briefly, once per run; bounded so a hung executable cannot freeze it.
    QProcess devices;
    devices.setProcessChannelMode(QProcess::MergedChannels);
    devices.start(exe, {QStringLiteral("--list-devices")});
    std::optional<QString> backend;
    if (devices.waitForStarted()) {
        if (!devices.waitForFinished(int(m_config.deviceListTimeout.count()))) {
            devices.kill();
            devices.waitForFinished();
        }
        const QString line = ServerContract::gpuBackendLine(devices.readAll());
        if (!line.isEmpty())
            backend = line;
    }
    if (backend != m_gpuBackend) {
        m_gpuBackend = backend;
        Q_EMIT gpuBackendChanged();
    }
}

QProcess *EngineManager::launch(const QString &exe, const LocalModel &model, int port, bool useGPU, QString *error)
{
    const QString exeDir = QFileInfo(exe).absolutePath();
    const int threads = SystemInfo::serverThreadCount(SystemInfo::physicalCores(), SystemInfo::activeProcessors());

    auto *process = new QProcess(this);
    process->setProgram(exe);
    process->setArguments(ServerContract::servingArguments(model.fileURL(), port, threads, useGPU));
    process->setWorkingDirectory(exeDir);
    // Release archives ship their shared libraries beside the executable.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString libraryPath = environment.value(QStringLiteral("LD_LIBRARY_PATH"));
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"),
                       libraryPath.isEmpty() ? exeDir : exeDir + QLatin1Char(':') + libraryPath);
    environment.insert(QStringLiteral("LLAMA_API_KEY"), QString::fromLatin1(m_apiKey));
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    QFile log(AppPaths::serverLogURL());
    if (log.open(QIODevice::WriteOnly | QIODevice::Append)) {
        log.close();
        process->setStandardOutputFile(AppPaths::serverLogURL(), QIODevice::Append);
    } else {
        process->setStandardOutputFile(QProcess::nullDevice());
    }
    // If Nimbrel dies, however it dies, the kernel ends the server too.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });

    process->start();
    if (!process->waitForStarted()) {
        *error = QFileInfo(exe).isExecutable()
                     ? QStringLiteral("le programme n'a pas pu démarrer (%1).").arg(process->errorString())
                     : QStringLiteral("le fichier %1 n'est pas exécutable.").arg(exe);
        delete process;
        return nullptr;
    }
    const qint64 pid = process->processId();
    m_engineProcess->setPid(pid);
    std::weak_ptr<EngineProcessHandle> handle = m_engineProcess;
    connect(process, &QProcess::finished, this, [this, process, pid, handle] {
        if (m_process == process)
            m_process = nullptr;
        if (auto alive = handle.lock())
            alive->clearIf(pid);
        process->deleteLater();
    });
    return process;
}

QCoro::Task<bool> EngineManager::waitForHealth(int port, QPointer<QProcess> process)
{
    QPointer<EngineManager> self(this);
    const QUrl url(ServerContract::baseURL(port) + QStringLiteral("/health"));
    for (int poll = 0; poll < m_config.healthPolls; ++poll) {
        if (!process || process->state() == QProcess::NotRunning)
            co_return false;
        QNetworkRequest request(url);
        request.setTransferTimeout(int(m_config.healthTimeout.count()));
        std::unique_ptr<QNetworkReply> reply(m_network.get(request));
        co_await reply.get();
        if (!self)
            co_return false;
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
            co_return true;
        co_await QCoro::sleepFor(m_config.healthPause);
        if (!self)
            co_return false;
    }
    co_return false;
}

void EngineManager::discardProcess(QProcess *process)
{
    if (!process)
        return;
    if (m_process == process)
        m_process = nullptr;
    // A server that ignored SIGTERM and SIGINT is killed rather than left behind.
    if (process->state() != QProcess::NotRunning) {
        QTimer::singleShot(1500, process, [process] {
            if (process->state() != QProcess::NotRunning)
                process->kill();
        });
    }
}

QCoro::Task<bool> EngineManager::load(LocalModel model)
{
    QPointer<EngineManager> self(this);
    co_await ensureEngine();
    if (!self)
        co_return false;

    if (m_state == EngineState::running(model.id))
        co_return true;

    endProcess();

    const std::optional<QString> exe = engineExeExists();
    if (!exe)
        co_return false;

    setState(EngineState::loading());
    const int port = chooseFreePort();
    setPort(port);
    detectGpuBackendIfNeeded(*exe);

    QDir().mkpath(QDir(AppPaths::engineDir()).filePath(QLatin1String(releaseDirectory)));
    {
        QFile log(AppPaths::serverLogURL()); // emptied: opening for writing truncates
        log.open(QIODevice::WriteOnly);
    }

    struct Attempt
    {
        bool gpu;
        QString label;
    };
    QList<Attempt> attempts;
    if (m_gpuBackend)
        attempts = {{true, QStringLiteral("GPU")}, {false, QStringLiteral("CPU (repli)")}};
    else
        attempts = {{false, QStringLiteral("CPU")}};

    for (const Attempt &attempt : attempts) {
        if (!attempt.gpu && m_gpuBackend)
            appendToLog(QStringLiteral("\nNimbrel : repli CPU après échec du chargement GPU.\n"));

        QString error;
        QProcess *process = launch(*exe, model, port, attempt.gpu, &error);
        if (!process) {
            setState(EngineState::failed(QStringLiteral("Impossible de lancer le moteur : ") + error));
            setHasVision(false);
            co_return false;
        }
        m_process = process;
        QPointer<QProcess> guarded(process);
        QCoro::Task<bool> health = waitForHealth(port, guarded);
        const bool healthy = co_await std::move(health);
        if (!self)
            co_return false;
        if (healthy) {
            setState(EngineState::running(model.id));
            setHasVision(isVisionCapable(model.directory()));
            co_return true;
        }

        appendToLog(QStringLiteral("\nNimbrel : chargement %1 non abouti — nouvel essai.\n").arg(attempt.label));
        if (guarded && guarded->state() != QProcess::NotRunning) {
            guarded->terminate();
            co_await QCoro::sleepFor(m_config.failedAttemptPause);
            if (!self)
                co_return false;
            if (guarded && guarded->state() != QProcess::NotRunning)
                ::kill(pid_t(guarded->processId()), SIGINT);
        }
        discardProcess(guarded);
    }

    setState(EngineState::failed(QStringLiteral("Le modèle n'a pas répondu au chargement.")));
    setHasVision(false);
    co_return false;
}

void EngineManager::endProcess()
{
    QProcess *process = m_process;
    if (!process)
        return;
    m_process = nullptr;
    m_engineProcess->terminate();
    if (process->state() != QProcess::NotRunning)
        process->waitForFinished(-1);
}

void EngineManager::stop()
{
    endProcess();
    setState(EngineState::ready());
    setHasVision(false);
}
