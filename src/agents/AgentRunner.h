#pragma once

#include "agents/ActionRunner.h"
#include "agents/Agent.h"
#include "agents/AgentRun.h"
#include "chat/ChatMessage.h"
#include "tools/McpTool.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>
#include <optional>

#include "agents/AgentStore.h"
class EngineManager;
class ToolServers;
class ModelStore;

// How patient the runner is. The defaults are the product's; tests shorten the waits.
struct AgentRunnerConfig
{
    // How often a paused run looks whether it was resumed.
    std::chrono::milliseconds pausePoll{250};
    // An interval wait is made of steps this long; a stop is noticed after each.
    std::chrono::milliseconds intervalStep{500};
    // Time limit of each shell action, in seconds.
    double actionTimeout = ActionRunner::defaultTimeout;
    // How actions are run (the runner makes itself their owner).
    ActionRunner::Options actionOptions;
    // The log keeps this many lines, the oldest dropped first.
    int maxLogEntries = 2000;
    // Actions one run may execute.
    int actionBudget = ActionRunner::maxActionsPerRun;
    // A looping agent without an interval waits this long between two iterations: a model
    // that answers at once would otherwise loop tens of times a second.
    std::chrono::milliseconds loopPause{2000};
    // A command that waits for the user's yes this long is not run.
    std::chrono::milliseconds approvalTimeout = std::chrono::minutes(5);
};

using OptionalAgent = std::optional<Agent>;

// Carries out agents' missions, one run at a time: makes the agent's model the loaded one
// (and puts the previous one back afterwards), then loops: sends the mission, streams the
// answer, logs it, tests the end conditions, runs the shell actions it asks for, and goes on,
// waits for the interval, or ends. One runner for the whole process, on the main thread; the
// loop is a task on the main thread's event loop that screen actions interleave with.
class AgentRunner : public QObject
{
    Q_OBJECT
    Q_PROPERTY(OptionalAgentRun activeRun READ activeRun NOTIFY activeRunChanged)
    Q_PROPERTY(OptionalAgent assignedAgent READ assignedAgent NOTIFY assignedAgentChanged)
    // The command that waits for the user's yes, when the agent asks before each command.
    Q_PROPERTY(OptionalCommandApproval pendingApproval READ pendingApproval NOTIFY pendingApprovalChanged)

public:
    static constexpr int maxActionsPerRun = ActionRunner::maxActionsPerRun;
    static constexpr int lastOutputLength = 2000;
    static constexpr int loggedAnswerLength = 800;

    explicit AgentRunner(QObject *parent = nullptr);
    explicit AgentRunner(AgentRunnerConfig config, QObject *parent = nullptr);
    ~AgentRunner() override;

    // The current or last run, with its log; none until the first start.
    const OptionalAgentRun &activeRun() const { return m_activeRun; }
    // A copy of the agent of activeRun.
    const OptionalAgent &assignedAgent() const { return m_assignedAgent; }
    const OptionalCommandApproval &pendingApproval() const { return m_pendingApproval; }
    // The user's answer to the pending command: "Exécuter", "Ignorer" or "Arrêter l'agent".
    enum class Approval { Run, Skip, StopAgent };
    void answerApproval(Approval answer);

    // Starts a run of `agent` unless a run is running or paused. Readiness is the caller's
    // business. A model that is not installed gives a failed run at once.
    // With `agents`, the runner follows the stored agent during the run: its assigned agent
    // is kept current, and a shell permission withdrawn (or the agent deleted) stops its
    // actions at once; given back, the next commands run again.
    // A run waits while the open chat's conversation holds the engine for another model,
    // unless the user started it (`Origin::User`): then it takes the engine once the answer
    // under way, if any, has ended, and the chat says its model was replaced.
    enum class Origin { User, Automatic };
    void start(const Agent &agent, EngineManager *engine, ModelStore *models, const AgentStore *agents = nullptr,
               Origin origin = Origin::User);
    // A run waiting for the engine takes it now, as if the user had started it.
    void startNow();
    // At start-up: when no run exists yet, starts the first ready agent whose trigger is
    // "at launch". Nothing else ever starts by itself.
    void startAutoAgents(const AgentStore &agentStore, EngineManager *engine, ModelStore *models);
    // The MCP servers whose tools agents may call ("tools" of the agent).
    void setToolServers(ToolServers *tools);
    // A running run idles before its next iteration; resume lets it go on.
    void pause();
    void resume();
    // Ends the run (whatever its status), puts the previous model back, and lets no further
    // action of the current answer start.
    void stop();
    // For the application's quit: like stop, without loading the previous model again (the
    // engine is about to stop), and ending any command still running.
    void shutdown();
    // No loop of any run is left (each ends at its next step once stopped).
    bool isIdle() const;
    // The command of the active run that is running now, if one is: quitting would end it.
    const std::optional<QString> &runningCommand() const { return m_runningCommand; }
    // Empties the log of the run; nothing is logged.
    void clearLog();
    // Takes the store's current version of the assigned agent (none when it was deleted).
    void refreshAssignedAgent(const AgentStore &agentStore);

    // The messages of one iteration: the mission (with the capability text when the agent is
    // allowed actions), then the last answer, then the pending action results, when present.
    static QList<ChatMessage> conversation(const Agent &agent, const QString &lastOutput,
                                           const QString &pendingActionResults);
    // The answer as the log shows it: trimmed, "Réponse vide." when nothing is left, cut at
    // 800 characters with "…", hidden and control characters but line feeds written out
    // (CommandCharacters::writtenOut).
    static QString answerForLog(const QString &answer);
    // The reason of the first end condition, in list order, that holds after iteration
    // `iteration` answered `output`; none when the run goes on.
    static std::optional<QString> stopReason(const Agent &agent, int iteration, const QString &output,
                                             const std::optional<QDateTime> &startedAt, const QDateTime &now);
    // The log line of an answer whose commands are not run because it did not end by itself
    // (cut at the length limit, or broken off: no finish reason).
    static QString incompleteAnswerLine(const std::optional<QString> &finishReason);
    // The log line after a command ran, "Code de sortie : N", and the first lines it printed
    // (standard output, then its errors after "Erreurs :"), folded under that line: at most
    // `maxLines` lines and `maxCharacters` characters, "…" marking a cut.
    static QString exitLine(const ShellResult &result);
    static constexpr int previewLines = 12;
    static constexpr int previewCharacters = 2000;
    static QString outputPreview(const ShellResult &result, int maxLines = previewLines,
                                 int maxCharacters = previewCharacters);
    // The tag (ActionRunner::Options::tag) of a run's commands: what they leave running ends
    // with the run, however it ends.
    static QString runTag(const QUuid &runID);
    // The line that opens a log whose oldest lines were dropped (it keeps `kept`, this one included).
    static QString logTrimmedNote(int kept);

    // A streamed answer, told apart from the model's reasoning that may come before it: only
    // the answer may ask for actions.
    struct AnswerParts
    {
        QString whole;  // everything, headings included, as logged
        QString answer; // what follows the answer heading, or everything without reasoning
        bool reasoning = false;
        void add(const QString &fragment);
    };

    // The seconds an interval trigger waits: at least 1.
    static qint64 intervalSeconds(qint64 seconds);
    // The first `count` characters (as a reader counts them) of `text`.
    static QString leftCharacters(const QString &text, int count);

Q_SIGNALS:
    void activeRunChanged();
    void assignedAgentChanged();
    void pendingApprovalChanged();
    // Internal: wakes the run waiting for an answer.
    void approvalAnswered(bool run);

private:
    struct Worker;
    struct Iteration;

    bool isActiveRun(const QUuid &runID) const;
    void beginRun(const Agent &agent);
    void log(const QString &text, int iteration, const QString &detail = {});
    void setStatus(const AgentRunStatus &status);
    void fail(const QString &message);
    void finishRun(const QUuid &runID, const std::shared_ptr<Worker> &worker);
    void restorePreviousModel();
    void follow(const AgentStore *agents);
    // Why the agent may no longer have actions run (deleted, shell withdrawn), if so.
    std::optional<QString> actionsRefusal(const QUuid &agentID) const;
    static void endWorker(Worker &worker, bool now);

    QCoro::Task<> runLoop(Agent agent, QUuid runID, std::shared_ptr<Worker> worker);
    QCoro::Task<bool> ensureAgentModel(Agent agent, QUuid runID, std::shared_ptr<Worker> worker);
    // False when the run was stopped while it waited for the conversation to let the engine go.
    QCoro::Task<bool> waitForConversation(Agent agent, QUuid runID, std::shared_ptr<Worker> worker);
    // The engine holds another model than the agent's (a chat took it back between two turns).
    bool engineServesAnotherModel(const QString &modelID) const;
    QCoro::Task<> waitForInterval(qint64 seconds, QUuid runID, std::shared_ptr<Worker> worker);
    QCoro::Task<> pace(QUuid runID, std::shared_ptr<Worker> worker);
    // Asks the user about one command; true to run it.
    QCoro::Task<bool> askApproval(QString agentName, QString command, QUuid runID, std::shared_ptr<Worker> worker);
    void clearApproval();
    void deliverApproval(bool run);
    // Counted by `engine` as an answer under way while it streams from `baseURL`.
    static QCoro::Task<Iteration> streamAnswer(QList<ChatMessage> messages, QString baseURL,
                                               QPointer<EngineManager> engine, std::shared_ptr<Worker> worker,
                                               QByteArray tools = {});
    // The tools of `agent` that its servers offer now.
    QCoro::Task<QList<McpTool>> agentTools(Agent agent);
    // Runs the calls of one answer as the agent's approval mode says, logging each with its
    // arguments, its result and its duration; the results block for the next turn.
    QCoro::Task<QString> runToolCalls(Agent agent, QList<ChatToolCall> calls, QList<McpTool> offered, QUuid runID,
                                      std::shared_ptr<Worker> worker, int iteration);

    AgentRunnerConfig m_config;
    std::optional<QString> m_runningCommand;
    OptionalAgentRun m_activeRun;
    OptionalAgent m_assignedAgent;
    OptionalCommandApproval m_pendingApproval;
    QPointer<EngineManager> m_engine;
    QPointer<ModelStore> m_models;
    QPointer<ToolServers> m_tools;
    // The loop of the current run; replaced at each start, cleared by stop.
    std::shared_ptr<Worker> m_worker;
    std::optional<QString> m_previousModelID;
    // Whether this run asked the engine for another model: only then is the previous one
    // put back.
    bool m_modelChangedByRun = false;
    QPointer<const AgentStore> m_agentStore;
    // Loops alive, whatever their run; shared with them so it outlives the runner.
    std::shared_ptr<int> m_liveLoops = std::make_shared<int>(0);
};
