#include "agents/AgentRunner.h"

#include "agents/AgentStore.h"
#include "catalogue/ModelStore.h"
#include "chat/ChatService.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"

#include <QCoroTimer>
#include <QProcess>
#include <QTextBoundaryFinder>

#include <limits>

// What one run's loop owns: its cancellation flag (set by stop) and its actions.
struct AgentRunner::Worker
{
    bool cancelled = false;
    std::shared_ptr<ActionRunner::Budget> budget = std::make_shared<ActionRunner::Budget>();
    // The results text waiting to be sent with the next iteration.
    QString pendingActionResults;
    // Ends the answer being streamed, if any: a stop must not leave the server generating
    // for nobody.
    std::function<void()> cancelStream;
};

struct AgentRunner::Iteration
{
    QString answer;
    std::optional<QString> error; // the chat client's description
    bool cancelled = false;
};

namespace {

QCoro::Task<> loadInBackground(QPointer<EngineManager> engine, LocalModel model)
{
    if (!engine)
        co_return;
    QCoro::Task<bool> loading = engine->load(model);
    co_await std::move(loading);
}

} // namespace

AgentRunner::AgentRunner(QObject *parent)
    : AgentRunner(AgentRunnerConfig(), parent)
{
}

AgentRunner::AgentRunner(AgentRunnerConfig config, QObject *parent)
    : QObject(parent)
    , m_config(std::move(config))
{
    // Commands still running when the runner goes end with it.
    m_config.actionOptions.owner = this;
}

AgentRunner::~AgentRunner()
{
    if (m_worker)
        m_worker->cancelled = true;
}

// ---------------------------------------------------------------------------------------
// Pure pieces

QList<ChatMessage> AgentRunner::conversation(const Agent &agent, const QString &lastOutput,
                                             const QString &pendingActionResults)
{
    QString system = agent.systemPrompt();
    if (agent.allowsShell)
        system += ActionRunner::capabilityText();
    QList<ChatMessage> messages{ChatMessage::system(system)};
    if (!lastOutput.isEmpty())
        messages << ChatMessage::user(QStringLiteral("Poursuis ta mission. Ton dernier résultat :\n") + lastOutput);
    if (!pendingActionResults.isEmpty())
        messages << ChatMessage::user(pendingActionResults);
    return messages;
}

QString AgentRunner::leftCharacters(const QString &text, int count)
{
    if (text.size() <= count)
        return text;
    // Never cut a character in two (a surrogate pair, or a letter and its accent).
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int seen = 0; seen < count; ++seen) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        end = next;
    }
    return text.left(end);
}

QString AgentRunner::answerForLog(const QString &answer)
{
    const QString trimmed = answer.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("Réponse vide.");
    const QString cut = leftCharacters(trimmed, loggedAnswerLength);
    return cut.size() < trimmed.size() ? cut + QStringLiteral("…") : trimmed;
}

std::optional<QString> AgentRunner::stopReason(const Agent &agent, int iteration, const QString &output,
                                               const std::optional<QDateTime> &startedAt, const QDateTime &now)
{
    for (const AgentEndCondition &condition : agent.endConditions) {
        switch (condition.kind) {
        case AgentEndCondition::Kind::MaxIterations:
            if (iteration >= condition.value)
                return QStringLiteral("max %1 itérations").arg(condition.value);
            break;
        case AgentEndCondition::Kind::MaxDuration:
            // In seconds as a double: no overflow for any number of minutes a file can hold.
            if (startedAt && double(startedAt->msecsTo(now)) / 1000.0 >= double(condition.value) * 60.0)
                return QStringLiteral("durée max %1 min").arg(condition.value);
            break;
        case AgentEndCondition::Kind::SuccessKeyword: {
            if (condition.keyword.trimmed().isEmpty())
                break;
            // Composed and decomposed accents count as the same letter.
            const QString haystack = output.normalized(QString::NormalizationForm_C);
            const QString needle = condition.keyword.normalized(QString::NormalizationForm_C);
            if (haystack.contains(needle, Qt::CaseInsensitive))
                return QStringLiteral("mot-clé « ") + condition.keyword + QStringLiteral(" » trouvé");
            break;
        }
        }
    }
    return std::nullopt;
}

qint64 AgentRunner::intervalSeconds(qint64 seconds)
{
    return seconds < 2 ? 1 : seconds;
}

// ---------------------------------------------------------------------------------------
// Operations

void AgentRunner::start(const Agent &agent, EngineManager *engine, ModelStore *models)
{
    if (m_activeRun && m_activeRun->status.isActive())
        return;

    if (!models || !models->isInstalled(agent.modelID)) {
        beginRun(agent);
        log(QStringLiteral("Modèle « ") + agent.modelID + QStringLiteral(" » absent. Installe-le dans la Boutique."), 0);
        setStatus(AgentRunStatus::failed(QStringLiteral("Modèle non installé : ") + agent.modelID));
        return;
    }

    m_engine = engine;
    m_models = models;
    m_worker = std::make_shared<Worker>();
    beginRun(agent);
    m_previousModelID = engine ? engine->activeModelID() : std::nullopt;
    log(QStringLiteral("Mission lancée avec le modèle ") + agent.modelID + QStringLiteral("."), 0);
    runLoop(agent, m_activeRun->id, m_worker);
}

void AgentRunner::startAutoAgents(const AgentStore &agentStore, EngineManager *engine, ModelStore *models)
{
    if (m_activeRun)
        return;
    for (const Agent &agent : agentStore.agents()) {
        if (agent.trigger.kind == AgentTrigger::Kind::OnLaunch && agent.isReady()) {
            start(agent, engine, models);
            return;
        }
    }
}

void AgentRunner::pause()
{
    if (!m_activeRun || m_activeRun->status.kind != AgentRunStatus::Kind::Running)
        return;
    setStatus(AgentRunStatus::paused());
    log(QStringLiteral("Mission en pause."), m_activeRun->iteration);
}

void AgentRunner::resume()
{
    if (!m_activeRun || m_activeRun->status.kind != AgentRunStatus::Kind::Paused)
        return;
    setStatus(AgentRunStatus::running());
    log(QStringLiteral("Mission reprise."), m_activeRun->iteration);
}

void AgentRunner::stop()
{
    if (m_worker) {
        m_worker->cancelled = true;
        if (std::function<void()> cancelStream = std::exchange(m_worker->cancelStream, nullptr))
            cancelStream();
        m_worker.reset();
    }
    if (!m_activeRun)
        return;
    setStatus(AgentRunStatus::stopped());
    log(QStringLiteral("Mission arrêtée manuellement."), m_activeRun->iteration);
    restorePreviousModel();
}

void AgentRunner::shutdown()
{
    m_previousModelID.reset();
    stop();
    // Deleting a command's process ends its whole process group.
    qDeleteAll(findChildren<QProcess *>(QString(), Qt::FindDirectChildrenOnly));
}

void AgentRunner::clearLog()
{
    if (!m_activeRun)
        return;
    m_activeRun->entries.clear();
    Q_EMIT activeRunChanged();
}

void AgentRunner::refreshAssignedAgent(const AgentStore &agentStore)
{
    if (!m_assignedAgent)
        return;
    m_assignedAgent = agentStore.agent(m_assignedAgent->id);
    Q_EMIT assignedAgentChanged();
}

// ---------------------------------------------------------------------------------------
// Run state

bool AgentRunner::isActiveRun(const QUuid &runID) const
{
    return m_activeRun && m_activeRun->id == runID;
}

void AgentRunner::beginRun(const Agent &agent)
{
    m_assignedAgent = agent;
    AgentRun run;
    run.agentID = agent.id;
    m_activeRun = std::move(run);
    Q_EMIT assignedAgentChanged();
    Q_EMIT activeRunChanged();
}

void AgentRunner::log(const QString &text, int iteration)
{
    if (!m_activeRun)
        return;
    AgentRunEntry entry;
    entry.text = iteration >= 1 ? QStringLiteral("Itération %1 — ").arg(iteration) + text : text;
    m_activeRun->entries.append(std::move(entry));
    Q_EMIT activeRunChanged();
}

void AgentRunner::setStatus(const AgentRunStatus &status)
{
    if (!m_activeRun || m_activeRun->status == status)
        return;
    m_activeRun->status = status;
    Q_EMIT activeRunChanged();
}

void AgentRunner::fail(const QString &message)
{
    log(message, m_activeRun ? m_activeRun->iteration : 0);
    setStatus(AgentRunStatus::failed(message));
    restorePreviousModel();
}

void AgentRunner::finishRun(const QUuid &runID, const std::shared_ptr<Worker> &worker)
{
    // A loop that outlived its run (stopped, then replaced) must not touch the new one.
    if (!isActiveRun(runID))
        return;
    if (worker->cancelled && m_activeRun->status.isActive())
        setStatus(AgentRunStatus::stopped());
    restorePreviousModel();
}

void AgentRunner::restorePreviousModel()
{
    if (!m_engine)
        return;
    // Taken once: stop, failure and closing may all come by, the model is loaded once.
    const std::optional<QString> previous = std::exchange(m_previousModelID, std::nullopt);
    if (!previous)
        return;
    if (m_assignedAgent && m_assignedAgent->modelID == *previous)
        return;
    const std::optional<LocalModel> model = m_models ? m_models->installedModel(*previous) : std::nullopt;
    if (!model)
        return;
    log(QStringLiteral("Retour au modèle précédent ") + *previous + QStringLiteral("."),
        m_activeRun ? m_activeRun->iteration : 0);
    loadInBackground(m_engine, *model);
}

// ---------------------------------------------------------------------------------------
// The loop

QCoro::Task<bool> AgentRunner::ensureAgentModel(Agent agent, QUuid runID, std::shared_ptr<Worker> worker)
{
    QPointer<AgentRunner> self(this);
    const std::optional<LocalModel> model = m_models ? m_models->installedModel(agent.modelID) : std::nullopt;
    if (!model)
        co_return true;
    QPointer<EngineManager> engine = m_engine;
    if (engine && engine->activeModelID() == agent.modelID)
        co_return true;

    bool loaded = false;
    if (engine) {
        QCoro::Task<bool> loading = engine->load(*model);
        loaded = co_await std::move(loading);
    }
    if (!self)
        co_return false;
    // Stopped while the model loaded: the load may have been cut short by that very stop.
    if (worker->cancelled || !isActiveRun(runID)) {
        finishRun(runID, worker);
        co_return false;
    }
    if (!loaded) {
        fail(QStringLiteral("Impossible de charger le modèle ") + agent.modelID + QStringLiteral("."));
        co_return false;
    }
    co_return true;
}

QCoro::Task<AgentRunner::Iteration> AgentRunner::streamAnswer(QList<ChatMessage> messages, QString baseURL, bool vision,
                                                              QByteArray apiKey, std::shared_ptr<Worker> worker)
{
    Iteration iteration;
    ResourceGovernor::shared().begin();
    ChatStream stream = ChatService::streamReply(std::move(messages), std::move(baseURL), vision, std::move(apiKey));
    worker->cancelStream = [&stream] { stream.cancel(); };
    struct Forget
    {
        Worker *worker;
        ~Forget() { worker->cancelStream = nullptr; }
    } forget{worker.get()};
    for (;;) {
        QCoro::Task<std::optional<QString>> next = stream.next();
        const std::optional<QString> fragment = co_await std::move(next);
        if (!fragment)
            break;
        if (worker->cancelled) {
            iteration.cancelled = true;
            ResourceGovernor::shared().end();
            co_return iteration;
        }
        iteration.answer += *fragment;
    }
    ResourceGovernor::shared().end();
    if (worker->cancelled) {
        iteration.cancelled = true;
        co_return iteration;
    }
    if (const std::optional<ChatError> error = stream.error())
        iteration.error = error->description();
    co_return iteration;
}

QCoro::Task<> AgentRunner::waitForInterval(qint64 seconds, QUuid runID, std::shared_ptr<Worker> worker)
{
    QPointer<AgentRunner> self(this);
    const std::chrono::milliseconds step = m_config.intervalStep;
    const qint64 s = intervalSeconds(seconds);
    const qint64 steps = s > std::numeric_limits<qint64>::max() / 2 ? std::numeric_limits<qint64>::max() : s * 2;
    for (qint64 i = 0; i < steps; ++i) {
        QCoro::Task<> pause = QCoro::sleepFor(step);
        co_await std::move(pause);
        if (!self || worker->cancelled || !isActiveRun(runID))
            co_return;
    }
}

QCoro::Task<> AgentRunner::runLoop(Agent agent, QUuid runID, std::shared_ptr<Worker> worker)
{
    QPointer<AgentRunner> self(this);
    QCoro::Task<bool> preparing = ensureAgentModel(agent, runID, worker);
    const bool ready = co_await std::move(preparing);
    if (!self || !ready)
        co_return;

    for (;;) {
        if (worker->cancelled || !isActiveRun(runID)) {
            finishRun(runID, worker);
            co_return;
        }
        if (m_activeRun->status.kind == AgentRunStatus::Kind::Paused) {
            QCoro::Task<> pause = QCoro::sleepFor(m_config.pausePoll);
            co_await std::move(pause);
            if (!self)
                co_return;
            continue;
        }

        const QPointer<EngineManager> engine = m_engine;
        const std::optional<QString> url = engine ? engine->chatURL() : std::nullopt;
        if (!url) {
            fail(QStringLiteral("Le moteur ne répond pas pendant la mission."));
            co_return;
        }
        const int n = m_activeRun->iteration + 1;
        QList<ChatMessage> messages = conversation(agent, m_activeRun->lastOutput, worker->pendingActionResults);
        worker->pendingActionResults.clear();

        QCoro::Task<Iteration> streaming =
            streamAnswer(std::move(messages), *url, engine->hasVision(), engine->apiKey(), worker);
        const Iteration outcome = co_await std::move(streaming);
        if (!self)
            co_return;
        if (outcome.cancelled || outcome.error) {
            if (worker->cancelled)
                co_return; // stop has already said and done everything
            if (isActiveRun(runID))
                fail(QStringLiteral("Échec de l'itération %1 : ").arg(n) + outcome.error.value_or(QString()));
            co_return;
        }
        if (!isActiveRun(runID))
            co_return;
        if (worker->cancelled) {
            finishRun(runID, worker);
            co_return;
        }

        m_activeRun->iteration = n;
        m_activeRun->lastOutput = leftCharacters(outcome.answer, lastOutputLength);
        log(answerForLog(outcome.answer), n);

        if (const std::optional<QString> reason =
                stopReason(agent, n, outcome.answer, m_activeRun->startedAt, QDateTime::currentDateTimeUtc())) {
            setStatus(AgentRunStatus::finished());
            log(QStringLiteral("Condition de fin atteinte (") + *reason + QStringLiteral(")."), n);
            finishRun(runID, worker);
            co_return;
        }

        const QStringList commands = agent.allowsShell ? ActionRunner::extractActions(outcome.answer) : QStringList();
        if (!commands.isEmpty()) {
            if (worker->budget->exhausted()) {
                setStatus(AgentRunStatus::finished());
                log(ActionRunner::capReachedLine(worker->budget->limit), n);
                finishRun(runID, worker);
                co_return;
            }
            const QPointer<AgentRunner> guard(this);
            ActionRunner::BatchHooks hooks{
                [guard, runID, n](const QString &command) {
                    if (guard && guard->isActiveRun(runID))
                        guard->log(QStringLiteral("Exécution de la commande : ") + command, n);
                },
                [worker] { return worker->cancelled; },
            };
            QCoro::Task<QString> batch = ActionRunner::runBatch(commands, worker->budget, std::move(hooks),
                                                                m_config.actionTimeout, m_config.actionOptions);
            const QString results = co_await std::move(batch);
            if (!self)
                co_return;
            worker->pendingActionResults = results;
            continue; // straight to the next iteration, looping agent or not
        }

        if (agent.loopForever) {
            if (agent.trigger.kind == AgentTrigger::Kind::Interval) {
                const qint64 seconds = intervalSeconds(agent.trigger.seconds);
                log(QStringLiteral("Prochaine itération dans %1 s…").arg(seconds), n);
                QCoro::Task<> waiting = waitForInterval(seconds, runID, worker);
                co_await std::move(waiting);
                if (!self)
                    co_return;
            }
            continue;
        }

        setStatus(AgentRunStatus::finished());
        log(QStringLiteral("Mission terminée (boucle désactivée)."), n);
        finishRun(runID, worker);
        co_return;
    }
}
