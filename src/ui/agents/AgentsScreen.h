#pragma once

#include "agents/Agent.h"
#include "agents/AgentRun.h"
#include "agents/AgentRunner.h"
#include "agents/AgentStore.h"
#include "catalogue/ModelStore.h"
#include "core/AppContext.h"

#include <QObject>
#include <QPointer>

#include <optional>

// Which sheet the agent editor shows: a new agent, or the given one.
struct AgentEditorMode
{
    std::optional<Agent> edited; // none: create

    bool creating() const { return !edited; }
    // One sheet per mode: "create", or the agent's id.
    QString identity() const { return edited ? edited->id.toString(QUuid::WithoutBraces) : QStringLiteral("create"); }
};

// The state of the agents space, apart from its widgets: the selected agent, the editor
// being shown, the run shown beside an agent, and the actions of the list and detail pane.
class AgentsScreen : public QObject
{
    Q_OBJECT

public:
    enum class Action { Launch, StartNow, Pause, Resume, Stop, ClearLog, Edit, Delete, CopyLog, SaveLog };

    explicit AgentsScreen(const AppContext &context, QObject *parent = nullptr);

    const AgentList &agents() const;
    // "Aucun agent", "1 agent configuré", "N agents configurés".
    static QString countLabel(qsizetype count);
    // The installed model's friendly name, or the id itself.
    QString modelLabel(const QString &modelID) const;
    // The row's line: model, trigger, and " · ∞" for a looping agent.
    QString rowLine(const Agent &agent) const;
    // "Unique (une seule exécution)"… the four values of the execution panel.
    static QString loopText(const Agent &agent);
    static QString shellText(const Agent &agent);
    static QString endConditionsText(const Agent &agent);
    // "3 itérations · depuis 14:05:09".
    static QString runSummary(const AgentRun &run);

    std::optional<QUuid> selection() const { return m_selection; }
    void select(const std::optional<QUuid> &id);
    std::optional<Agent> selectedAgent() const;

    // The runner's run when it belongs to `agent`.
    std::optional<AgentRun> runOf(const Agent &agent) const;
    // The agent of the current or last run.
    bool isActive(const Agent &agent) const;
    // A run of the agent that is running or paused.
    bool isRunning(const Agent &agent) const;
    // "Prochain lancement à 14:30" for an agent that starts by itself; empty otherwise.
    QString nextStartText(const Agent &agent) const;
    // Why the last launch was refused ("Un autre agent est en cours : « … »"); empty when
    // it was not, and again once the selection changes or the runner is free.
    const QString &launchRefusal() const { return m_launchRefusal; }
    // Writes the log of the agent's run to `path`; the reason when it could not.
    std::optional<QString> saveLog(const Agent &agent, const QString &path) const;

    const std::optional<AgentEditorMode> &editor() const { return m_editor; }
    void openEditor(const AgentEditorMode &mode);
    void closeEditor();

    void perform(Action action, const Agent &agent);
    // The editor's save: added first or replaced in place, the runner's copy refreshed, then shown.
    void save(const Agent &agent);

    // With NIMBREL_OPEN_FIRST_AGENT exactly "1" and nothing selected, the first agent.
    void openFirstIfRequested(const QString &variable);

    AgentRunner *runner() const { return m_runner; }
    ModelStore *models() const { return m_models; }

Q_SIGNALS:
    void selectionChanged();
    void editorChanged();
    // The list, the models or the assigned agent changed: rows and detail rebuild.
    void contentChanged();
    // The run changed (status, iteration, log).
    void runChanged();
    // The scheduler's next starts changed.
    void scheduleChanged();
    void launchRefusalChanged();

private:
    void keepSelectionValid();
    void setLaunchRefusal(const QString &text);

    QPointer<AgentStore> m_store;
    QPointer<AgentRunner> m_runner;
    QPointer<EngineManager> m_engine;
    QPointer<ModelStore> m_models;
    QPointer<AgentScheduler> m_scheduler;
    std::optional<QUuid> m_selection;
    QString m_launchRefusal;
    std::optional<AgentEditorMode> m_editor;
};
