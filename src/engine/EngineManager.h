#pragma once

#include "catalogue/DownloadManager.h"
#include "catalogue/LocalModel.h"
#include "engine/EngineProcessHandle.h"
#include "engine/EngineState.h"
#include "engine/ServerContract.h"

#include <QCoroTask>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>

#include <functional>
#include <QStringList>

#include <QPointer>
#include <QProcess>

#include <chrono>
#include <memory>
#include <optional>

// Where the engine comes from and how patient the manager is. The defaults are the
// product's; tests shorten the waits and point at local fixtures.
struct EngineConfig
{
    // Directory of the nimbrel executable: a carried engine lies in Engine/ beside it or
    // in ../share/nimbrel/Engine/.
    QString applicationDir;
    // Host of the llama.cpp release downloads (NIMBREL_ENGINE_BASE_URL overrides it).
    QString releaseBaseUrl;
    // The kernel's machine name, such as "x86_64".
    QString machine;
    // SHA-256 (hex) of each release archive, by architecture ("x64", "arm64").
    QMap<QString, QByteArray> pinnedSha256;

    // The health wait pauses healthPolls × healthPause in all, whatever its pace: about two
    // minutes for a server that never opens its port, seven for one that never answers.
    int healthPolls = 150;
    std::chrono::milliseconds healthTimeout{2000};
    std::chrono::milliseconds healthPause{800};
    // A small model is up in a tenth of a second: poll quickly at first.
    std::chrono::milliseconds healthFastPause{25};
    std::chrono::milliseconds healthFastPhase{2000};
    std::chrono::milliseconds failedAttemptPause{400};
    std::chrono::milliseconds deviceListTimeout{30000};
    DownloadManager::Options download;
    QString tarProgram = QStringLiteral("/usr/bin/tar");

    static EngineConfig defaults();
};

// When to poll /health again while a server comes up: every healthFastPause during the
// first healthFastPhase, then every healthPause, until the pauses add up to the budget.
class HealthSchedule
{
public:
    explicit HealthSchedule(const EngineConfig &config);
    // The pause before the next poll, given the time since the first one; none once the
    // budget is spent.
    std::optional<std::chrono::milliseconds> pauseAfterPoll(std::chrono::milliseconds sinceStart);

private:
    std::chrono::milliseconds m_fastPause;
    std::chrono::milliseconds m_fastPhase;
    std::chrono::milliseconds m_pause;
    std::chrono::milliseconds m_budget;
    std::chrono::milliseconds m_spent{0};
};

// The single controller of the local llama-server: finds or fetches the executable, starts
// it on a free loopback port for one model, waits until it answers, falls back from GPU to
// CPU, stops it, and publishes its state. At most one server process exists at a time:
// loads are serial, and a newer load() (or stop()) supersedes one still under way, whose
// caller gets false once it has stepped aside. A server that exits or is killed on its own
// is noticed at once: the state fails with the reason, and the next load starts it again.
class EngineManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(EngineState state READ state NOTIFY stateChanged)
    Q_PROPERTY(int port READ port NOTIFY portChanged)
    Q_PROPERTY(bool hasVision READ hasVision NOTIFY hasVisionChanged)
    Q_PROPERTY(QString gpuBackend READ gpuBackend NOTIFY gpuBackendChanged)
    Q_PROPERTY(QString placement READ placement NOTIFY placementChanged)
    Q_PROPERTY(bool gpuAllowed READ gpuAllowed WRITE setGpuAllowed NOTIFY gpuAllowedChanged)

public:
    static constexpr const char *release = "b8967";
    static constexpr const char *releaseDirectory = "llama-b8967";

    explicit EngineManager(QObject *parent = nullptr);
    explicit EngineManager(EngineConfig config, QObject *parent = nullptr);
    ~EngineManager() override;

    const EngineState &state() const { return m_state; }
    int port() const { return m_port; }
    bool hasVision() const { return m_hasVision; }
    // The device line the executable reported; empty when no GPU backend was found.
    QString gpuBackend() const { return m_gpuBackend.value_or(QString()); }
    // Where the running model computes ("Carte graphique : … (Vulkan)", "Processeur : 8 cœurs,
    // AVX2"); empty when no model runs.
    QString placement() const { return m_placement; }
    // With other computers: where the layers are ("Sur 3 machines : cet ordinateur 12 couches,
    // atelier 10, salon 6"), and the machines this load left out, "salon (Injoignable)". Both
    // empty when no model runs.
    QString spread() const { return m_spread; }
    QStringList skippedMachines() const { return m_skipped; }
    // The "Processeur graphique" setting: Automatique (true, the default) tries the GPU first,
    // Désactivé keeps every model on the processor. Kept in settings.ini as engine/gpu; it
    // applies from the next load.
    bool gpuAllowed() const;
    void setGpuAllowed(bool allowed);

    // "http://127.0.0.1:<port>" while a model runs on a known port.
    std::optional<QString> chatURL() const;
    // The secret the server demands on chat requests. llama-server answers any web page
    // (CORS "*"), so without it a site open in the browser could drive the local model.
    // Passed through the environment, never on the command line where other users see it.
    QByteArray apiKey() const { return m_apiKey; }
    std::optional<QString> activeModelID() const;
    // The model of the last load asked for, running, loading or failed; none after stop().
    std::optional<QString> requestedModelID() const { return m_requestedModelID; }
    QString resourceSummary() const;
    static QString resourceSummary(int processors, qint64 memoryBytes, const QString &gpuBackend);

    // Makes `model` the running model; true when the server answers for it. Failures are
    // reported through `state`. A load superseded by a newer one returns false and leaves
    // the state to the newer one. A load of another model waits until no answer is under
    // way: an answer never has its model swapped. `requester` names who asked for it
    // ("l'agent « Veille »"), for a conversation whose model it replaces.
    QCoro::Task<bool> load(LocalModel model, QString requester = {});
    // Ends the server, if any, and waits for it; the state becomes ready. A load under way
    // gives up.
    void stop();

    // Sharing the one server between the open chat and the agent runner. A chat with a
    // conversation holds the engine for its model; an agent run that needs another model
    // waits while it is held, unless the user started that run on purpose.
    void holdForConversation(const QString &modelID);
    void releaseConversation(const QString &modelID);
    std::optional<QString> conversationModelID() const { return m_conversationModelID; }
    // Who asked for the model being loaded or run; empty for the chat itself.
    QString requester() const { return m_requester; }
    // Requests the server answers side by side: 1 for the chat alone, more while the local API
    // lends the model to other applications. Applies from the next load.
    void setParallelSlots(int count) { m_slots = std::max(1, count); }
    int parallelSlots() const { return m_slots; }
    // Answers being streamed from the server (chat, agents and the local API); each started
    // one is ended once.
    void answerStarted();
    void answerEnded();
    // Makes sure an engine executable exists, fetching the release archive if needed.
    QCoro::Task<> ensureEngine();

    // Provisioning locations, derived on each use.
    std::optional<QString> bundledEngineExe() const;
    QString engineExe() const;
    bool isEngineInstalled() const;
    std::optional<QString> engineExeExists() const;
    // "x64", "arm64", or empty when no release is built for this machine.
    static QString machineArch(const QString &machine);
    static QString archiveFileName(const QString &arch);
    QUrl archiveURL(const QString &arch) const;

    // The vision projector installed beside a model: a ".mmproj" file, or a GGUF file whose
    // name holds "mmproj" (as the Hub's repositories name them); empty when there is none.
    static QString projectorFile(const QString &directory);
    // The other computers' workers a load may place layers on ("--rpc"): asked at each load,
    // it gives those that answer (local address, name, each device's free memory) and names
    // in `skipped` those that do not. None: this computer alone.
    using WorkerSource = std::function<QCoro::Task<QList<RpcWorker>>(QStringList *skipped)>;
    void setWorkerSource(WorkerSource source) { m_workerSource = std::move(source); }
    // A worker of the current load went away: llama-server would abort, so it is stopped now
    // and the engine fails with the machine's name.
    void workerLost(const QString &machine);
    static bool isVisionCapable(const QString &directory) { return !projectorFile(directory).isEmpty(); }

Q_SIGNALS:
    void stateChanged();
    void portChanged();
    void hasVisionChanged();
    void gpuBackendChanged();
    void placementChanged();
    void gpuAllowedChanged();

private:
    void setState(const EngineState &state);
    void setHasVision(bool hasVision);
    void setPort(int port);
    void setPlacement(const QString &placement, const QString &spread = {}, const QStringList &skipped = {});
    // The processor attempt's share of each worker device: this computer keeps a share of the
    // layers in proportion to its free memory.
    QList<int> workerDeviceLayers(const LocalModel &model) const;
    void detectGpuBackendIfNeeded(const QString &exe);
    // The server's working directory and environment; the device listing gets the same.
    void prepareServerProcess(QProcess &process, const QString &exe) const;
    QProcess *launch(const QString &exe, const LocalModel &model, int port, bool useGPU, QString *error);
    // Makes any load under way give up at its next step.
    void supersedeLoads();
    bool isSuperseded(quint64 ticket) const { return ticket != m_loadTicket; }
    // False when the load holding `ticket` was superseded during the pause.
    QCoro::Task<bool> pause(std::chrono::milliseconds duration, quint64 ticket);
    QCoro::Task<bool> waitForHealth(int port, QPointer<QProcess> process, quint64 ticket);
    // After a failed attempt: SIGTERM, a pause, SIGINT, and SIGKILL if the server is still
    // there; the next attempt never starts beside it.
    QCoro::Task<bool> endFailedAttempt(QPointer<QProcess> process, quint64 ticket);
    // Forgets the current server, ends it by its identifier and waits for it to exit.
    void endProcess();
    // The current server exited or was killed without being asked: a running model fails
    // with the reason, which a load under way reports too.
    void serverEnded(bool crashed, int codeOrSignal);
    static void appendToLog(const QString &text);

    EngineConfig m_config;
    EngineState m_state;
    int m_port = 0;
    bool m_hasVision = false;
    std::optional<QString> m_gpuBackend;
    QString m_placement;
    QString m_spread;
    QStringList m_skipped;
    bool m_backendChecked = false;
    QPointer<QProcess> m_process;
    QString m_lastExit; // why the last server ended on its own, empty when it did not
    WorkerSource m_workerSource;
    QList<RpcWorker> m_workers; // the machines that take part in the current load
    QList<int> m_deviceLayers;  // the layers the last attempt gave each of their devices, when it chose
    quint64 m_loadTicket = 0;
    bool m_loadInProgress = false;
    std::shared_ptr<EngineProcessHandle> m_engineProcess = std::make_shared<EngineProcessHandle>();
    QNetworkAccessManager m_network;
    QByteArray m_apiKey;
    std::optional<QString> m_conversationModelID;
    std::optional<QString> m_requestedModelID;
    int m_activeLoads = 0; // load() calls under way, waiting or loading
    QString m_requester;
    int m_answers = 0;
    int m_slots = 1;
};

// One answer being streamed from the server, counted for as long as it lives: a load of
// another model waits for it.
class EngineAnswer
{
public:
    explicit EngineAnswer(EngineManager *engine)
        : m_engine(engine)
    {
        if (m_engine)
            m_engine->answerStarted();
    }
    ~EngineAnswer()
    {
        if (m_engine)
            m_engine->answerEnded();
    }
    Q_DISABLE_COPY_MOVE(EngineAnswer)

private:
    QPointer<EngineManager> m_engine;
};
