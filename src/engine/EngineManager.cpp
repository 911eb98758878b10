#include "engine/EngineManager.h"

#include "catalogue/GgufFile.h"
#include "core/AppPaths.h"
#include "engine/EnginePlacement.h"
#include "engine/ServerContract.h"
#include "engine/ServerExit.h"
#include "engine/StartFailure.h"
#include "engine/SystemInfo.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QSettings>
#include <QUuid>

#include <csignal>
#include <numeric>
#include <sys/prctl.h>

namespace {

struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

constexpr int fallbackPort = 8391;
// Property of a server process that Nimbrel itself is ending.
constexpr const char *endedOnPurpose = "nimbrelEndedOnPurpose";
// A server still there this long after SIGINT is killed.
constexpr int killAfterMs = 1500;

int chooseFreePort()
{
    const int port = ServerContract::freeLoopbackPort();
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
    // A load under way ends now: its health request, aborted, resumes it and it sees itself
    // superseded. Left pending, the request would go with m_network without ever finishing,
    // and the load's coroutines would wait for it forever.
    ++m_loadTicket;
    for (QNetworkReply *reply : m_network.findChildren<QNetworkReply *>())
        reply->abort();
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
    if (state.kind != EngineState::Kind::Running)
        setPlacement({});
    Q_EMIT stateChanged();
}

void EngineManager::setHasVision(bool hasVision)
{
    if (m_hasVision == hasVision)
        return;
    m_hasVision = hasVision;
    Q_EMIT hasVisionChanged();
}

bool EngineManager::gpuAllowed() const
{
    return QSettings(AppPaths::settingsFile(), QSettings::IniFormat).value(QStringLiteral("engine/gpu")).toString()
           != QLatin1String("off");
}

void EngineManager::setGpuAllowed(bool allowed)
{
    if (allowed == gpuAllowed())
        return;
    QSettings(AppPaths::settingsFile(), QSettings::IniFormat)
        .setValue(QStringLiteral("engine/gpu"), allowed ? QStringLiteral("auto") : QStringLiteral("off"));
    Q_EMIT gpuAllowedChanged();
}

void EngineManager::setPlacement(const QString &placement, const QString &spread, const QStringList &skipped)
{
    if (m_placement == placement && m_spread == spread && m_skipped == skipped)
        return;
    m_placement = placement;
    m_spread = spread;
    m_skipped = skipped;
    Q_EMIT placementChanged();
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
    const QString summary = resourceSummary(SystemInfo::activeProcessors(), SystemInfo::physicalMemoryBytes(), gpuBackend());
    return m_placement.isEmpty() ? summary : m_placement + QLatin1Char('\n') + summary;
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

void EngineManager::workerLost(const QString &machine)
{
    if (!m_process || m_workers.isEmpty())
        return;
    m_lastExit = QStringLiteral("la machine de calcul « %1 » ne répond plus.").arg(machine);
    appendToLog(QStringLiteral("\nNimbrel : %1\n").arg(m_lastExit));
    endProcess();
    setState(EngineState::failed(QStringLiteral("Le moteur s'est arrêté de façon inattendue : ") + m_lastExit));
    setHasVision(false);
}

QString EngineManager::projectorFile(const QString &directory)
{
    const QDir folder(directory);
    for (const QString &name : folder.entryList(QDir::Files, QDir::Name)) {
        const QString lower = name.toLower();
        if (lower.endsWith(QLatin1String(".mmproj")) || (lower.endsWith(QLatin1String(".gguf")) && lower.contains(QLatin1String("mmproj"))))
            return folder.filePath(name);
    }
    return {};
}

void EngineManager::appendToLog(const QString &text)
{
    QFile log(AppPaths::serverLogURL());
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(text.toUtf8());
}

void EngineManager::prepareServerProcess(QProcess &process, const QString &exe) const
{
    const QString exeDir = QFileInfo(exe).absolutePath();
    process.setProgram(exe);
    process.setWorkingDirectory(exeDir);
    // Release archives ship their shared libraries, and the GPU backends they load, beside
    // the executable.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString libraryPath = environment.value(QStringLiteral("LD_LIBRARY_PATH"));
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"),
                       libraryPath.isEmpty() ? exeDir : exeDir + QLatin1Char(':') + libraryPath);
    environment.insert(QStringLiteral("LLAMA_API_KEY"), QString::fromLatin1(m_apiKey));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
}

void EngineManager::detectGpuBackendIfNeeded(const QString &exe)
{
    if (m_backendChecked)
        return;
    m_backendChecked = true;
    // Blocks the window briefly, once per run; bounded so a hung executable cannot freeze it.
    QProcess devices;
    prepareServerProcess(devices, exe);
    devices.setArguments({QStringLiteral("--list-devices")});
    devices.start();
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

QList<int> EngineManager::workerDeviceLayers(const LocalModel &model) const
{
    if (m_workers.isEmpty())
        return {};
    QFile file(model.fileURL());
    const std::optional<GgufFile::Shape> shape =
        file.open(QIODevice::ReadOnly) ? GgufFile::shapeFromHeader(file.read(1 << 20)) : std::nullopt;
    if (!shape || shape->layers == 0)
        return {}; // llama.cpp places them
    QList<qint64> devicesFree;
    for (const RpcWorker &worker : std::as_const(m_workers))
        devicesFree << worker.deviceFree;
    QList<int> shares = ServerContract::splitLayers(int(shape->layers), SystemInfo::availableMemoryBytes(), devicesFree).mid(1);
    // llama.cpp counts the output as one more layer after the last: it goes with that one.
    if (std::accumulate(shares.begin(), shares.end(), 0) > 0)
        ++shares.last();
    return shares;
}

QProcess *EngineManager::launch(const QString &exe, const LocalModel &model, int port, bool useGPU, QString *error)
{
    const int threads = SystemInfo::serverThreadCount(SystemInfo::physicalCores(), SystemInfo::activeProcessors());

    auto *process = new QProcess(this);
    prepareServerProcess(*process, exe);
    QStringList rpc;
    qsizetype devices = 0;
    for (const RpcWorker &worker : std::as_const(m_workers)) {
        rpc << worker.address;
        devices += worker.deviceFree.size();
    }
    m_deviceLayers = useGPU ? QList<int>() : workerDeviceLayers(model);
    process->setArguments(ServerContract::servingArguments(model.fileURL(), port, threads, useGPU,
                                                           projectorFile(model.directory()), rpc, m_deviceLayers, devices, m_slots,
                                                           model.id));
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
        *error = StartFailure::describe(exe, process->errorString());
        delete process;
        return nullptr;
    }
    const qint64 pid = process->processId();
    m_engineProcess->setPid(pid);
    std::weak_ptr<EngineProcessHandle> handle = m_engineProcess;
    connect(process, &QProcess::finished, this, [this, process, pid, handle](int code, QProcess::ExitStatus status) {
        if (auto alive = handle.lock())
            alive->clearIf(pid);
        if (m_process == process) {
            m_process = nullptr;
            // stop() and a new load forget their server before they end it, a failed attempt
            // marks it: any other end is the server's own.
            if (!process->property(endedOnPurpose).toBool())
                serverEnded(status == QProcess::CrashExit, code);
        }
        process->deleteLater();
    });
    return process;
}

void EngineManager::serverEnded(bool crashed, int codeOrSignal)
{
    m_lastExit = ServerExit::describe(crashed, codeOrSignal, ServerExit::logTail(AppPaths::serverLogURL()));
    appendToLog(QStringLiteral("\nNimbrel : le moteur s'est arrêté de lui-même — %1\n").arg(m_lastExit));
    // A load under way sees it at its next health poll and reports it itself.
    if (m_state.kind == EngineState::Kind::Running) {
        setState(EngineState::failed(QStringLiteral("Le moteur s'est arrêté de façon inattendue : ") + m_lastExit));
        setHasVision(false);
    }
}

HealthSchedule::HealthSchedule(const EngineConfig &config)
    : m_fastPause(config.healthFastPause)
    , m_fastPhase(config.healthFastPhase)
    , m_pause(config.healthPause)
    , m_budget(config.healthPause * config.healthPolls)
{
}

std::optional<std::chrono::milliseconds> HealthSchedule::pauseAfterPoll(std::chrono::milliseconds sinceStart)
{
    if (m_spent >= m_budget)
        return std::nullopt;
    const std::chrono::milliseconds pause = std::min(sinceStart < m_fastPhase ? m_fastPause : m_pause, m_budget - m_spent);
    m_spent += pause;
    return pause;
}

void EngineManager::supersedeLoads()
{
    // A health poll in flight is left to finish (at most the poll timeout): aborting one
    // makes QtNetwork report its error twice.
    ++m_loadTicket;
}

QCoro::Task<bool> EngineManager::pause(std::chrono::milliseconds duration, quint64 ticket)
{
    // In short slices, so a superseded load steps aside at once.
    constexpr std::chrono::milliseconds slice{10};
    QPointer<EngineManager> self(this);
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const std::chrono::milliseconds left = duration - std::chrono::milliseconds(clock.elapsed());
        if (left.count() <= 0)
            co_return true;
        co_await QCoro::sleepFor(std::min(left, slice));
        if (!self || self->isSuperseded(ticket))
            co_return false;
    }
}

QCoro::Task<bool> EngineManager::waitForHealth(int port, QPointer<QProcess> process, quint64 ticket)
{
    QPointer<EngineManager> self(this);
    const QUrl url(ServerContract::baseURL(port) + QStringLiteral("/health"));
    HealthSchedule schedule(m_config);
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (!process || process->state() == QProcess::NotRunning)
            co_return false;
        QNetworkRequest request(url);
        request.setTransferTimeout(int(m_config.healthTimeout.count()));
        // Deleted later: this coroutine may be resumed from inside the reply's finished().
        const std::unique_ptr<QNetworkReply, DeleteLater> reply(m_network.get(request));
        // Only the status counts; a body that never ends stays within this and the poll then
        // ends at the transfer timeout.
        reply->setReadBufferSize(64 * 1024);
        co_await reply.get();
        if (!self || isSuperseded(ticket))
            co_return false;
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
            co_return true;
        const std::optional<std::chrono::milliseconds> wait = schedule.pauseAfterPoll(std::chrono::milliseconds(clock.elapsed()));
        if (!wait)
            co_return false;
        QCoro::Task<bool> pausing = pause(*wait, ticket);
        if (!co_await std::move(pausing))
            co_return false;
    }
}

QCoro::Task<bool> EngineManager::endFailedAttempt(QPointer<QProcess> process, quint64 ticket)
{
    QPointer<EngineManager> self(this);
    if (process && process->state() != QProcess::NotRunning) {
        process->terminate();
        QCoro::Task<bool> pausing = pause(m_config.failedAttemptPause, ticket);
        const bool current = co_await std::move(pausing);
        if (!self)
            co_return false;
        if (!current)
            co_return false; // the newer load ends this server before it starts its own
        if (process && process->state() != QProcess::NotRunning)
            ::kill(pid_t(process->processId()), SIGINT);
    }
    // Watched in short slices: a timed co_await on the process's exit was seen never to
    // return for a server that ignores SIGTERM.
    QElapsedTimer clock;
    clock.start();
    while (process && process->state() != QProcess::NotRunning && clock.elapsed() < killAfterMs) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        if (!self)
            co_return false;
    }
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished();
    }
    co_return !isSuperseded(ticket);
}

QCoro::Task<bool> EngineManager::load(LocalModel model, QString requester)
{
    QPointer<EngineManager> self(this);
    QCoro::Task<> ensuring = ensureEngine();
    co_await std::move(ensuring);
    if (!self)
        co_return false;

    // The same model already on its way (asked by the chat, put back by an agent run): this
    // call waits for that load instead of starting it over.
    if (m_activeLoads > 0 && m_requestedModelID == model.id) {
        while (self && m_activeLoads > 0 && m_requestedModelID == model.id)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_return self && m_state == EngineState::running(model.id);
    }
    struct Active
    {
        QPointer<EngineManager> manager;
        explicit Active(EngineManager *m) : manager(m) { ++m->m_activeLoads; }
        ~Active()
        {
            if (manager)
                --manager->m_activeLoads;
        }
    } active(this);
    m_requestedModelID = model.id;
    m_requester = requester;
    // One load at a time: this one supersedes any under way and waits until it has stepped
    // aside (it notices within a few milliseconds), so its server is ended before ours starts.
    supersedeLoads();
    const quint64 ticket = m_loadTicket;
    while (m_loadInProgress) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (!self)
            co_return false;
    }
    if (isSuperseded(ticket))
        co_return false;
    // Another model waits for the answers under way: they end within their time limits.
    while (m_answers > 0 && m_state != EngineState::running(model.id)) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        if (!self || isSuperseded(ticket))
            co_return false;
    }
    struct InProgress
    {
        QPointer<EngineManager> manager;
        explicit InProgress(EngineManager *m) : manager(m) { m->m_loadInProgress = true; }
        ~InProgress()
        {
            if (manager)
                manager->m_loadInProgress = false;
        }
    } inProgress(this);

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

    // The other computers that answer take part; one that does not is left out, and said so.
    m_workers.clear();
    QStringList skipped;
    if (m_workerSource) {
        QPointer<EngineManager> guard(this);
        QCoro::Task<QList<RpcWorker>> opening = m_workerSource(&skipped);
        const QList<RpcWorker> workers = co_await std::move(opening);
        if (!guard || isSuperseded(ticket))
            co_return false;
        m_workers = workers;
        for (const QString &machine : std::as_const(skipped))
            appendToLog(QStringLiteral("\nNimbrel : machine de calcul ignorée : %1\n").arg(machine));
    }

    struct Attempt
    {
        bool gpu;
        QString label;
    };
    QList<Attempt> attempts;
    if (m_gpuBackend && gpuAllowed())
        attempts = {{true, QStringLiteral("GPU")}, {false, QStringLiteral("CPU (repli)")}};
    else
        attempts = {{false, QStringLiteral("CPU")}};

    for (const Attempt &attempt : attempts) {
        if (!attempt.gpu && attempts.size() > 1)
            appendToLog(QStringLiteral("\nNimbrel : repli CPU après échec du chargement GPU.\n"));

        QString error;
        QProcess *process = launch(*exe, model, port, attempt.gpu, &error);
        if (!process) {
            setState(EngineState::failed(QStringLiteral("Impossible de lancer le moteur : ") + error));
            setHasVision(false);
            co_return false;
        }
        m_process = process;
        m_lastExit.clear();
        QPointer<QProcess> guarded(process);
        QCoro::Task<bool> health = waitForHealth(port, guarded, ticket);
        const bool healthy = co_await std::move(health);
        // A superseded load leaves its server to the newer one, which ends it first.
        if (!self || isSuperseded(ticket))
            co_return false;
        if (healthy) {
            setState(EngineState::running(model.id));
            const QString log = ServerExit::logTail(AppPaths::serverLogURL(), 1 << 20);
            QList<EnginePlacement::Machine> machines;
            for (const RpcWorker &worker : std::as_const(m_workers))
                machines << EnginePlacement::Machine{worker.name, int(worker.deviceFree.size())};
            setPlacement(EnginePlacement::describe(log, SystemInfo::physicalCores()), EnginePlacement::spread(log, machines, m_deviceLayers),
                         skipped);
            setHasVision(isVisionCapable(model.directory()));
            co_return true;
        }

        appendToLog(QStringLiteral("\nNimbrel : chargement %1 non abouti — nouvel essai.\n").arg(attempt.label));
        if (guarded)
            guarded->setProperty(endedOnPurpose, true);
        QCoro::Task<bool> ending = endFailedAttempt(guarded, ticket);
        const bool current = co_await std::move(ending);
        if (!self || !current)
            co_return false;
    }

    setState(EngineState::failed(m_lastExit.isEmpty()
                                     ? QStringLiteral("Le modèle n'a pas répondu au chargement.")
                                     : QStringLiteral("Le moteur s'est arrêté pendant le chargement : ") + m_lastExit));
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

void EngineManager::holdForConversation(const QString &modelID)
{
    m_conversationModelID = modelID;
}

void EngineManager::releaseConversation(const QString &modelID)
{
    if (m_conversationModelID == modelID)
        m_conversationModelID.reset();
}

void EngineManager::answerStarted()
{
    ++m_answers;
}

void EngineManager::answerEnded()
{
    m_answers = std::max(0, m_answers - 1);
}

void EngineManager::stop()
{
    m_requestedModelID.reset();
    supersedeLoads();
    endProcess();
    setState(EngineState::ready());
    setHasVision(false);
}
