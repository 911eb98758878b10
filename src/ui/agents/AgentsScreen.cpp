/*
 * Holds what the agents space shows and turns the user's actions into calls on the store and the
 * runner, without touching a widget. Changes in the store, models, runner and scheduler come in as
 * signals and go out again as the screen's own, which AgentsView answers by rebuilding or updating
 * its panes. Selection, open editor and launch refusal are the state kept here, and their setters
 * emit the matching signal. The runner has one assigned agent at a time, so the questions about a
 * given agent's run compare its id with that one.
 */
#include "ui/agents/AgentsScreen.h"

#include "agents/AgentLogFile.h"
#include "agents/AgentScheduler.h"
#include "engine/EngineManager.h"

AgentsScreen::AgentsScreen(const AppContext &context, QObject *parent)
    : QObject(parent)
    , m_store(context.agents)
    , m_runner(context.runner)
    , m_engine(context.engine)
    , m_models(context.store)
    , m_scheduler(context.scheduler)
{
    // The context's objects may be absent, so each is tested before connecting. The methods test
    // again, because a QPointer also turns null when its object is destroyed.
    if (m_scheduler)
        connect(m_scheduler, &AgentScheduler::nextStartsChanged, this, &AgentsScreen::scheduleChanged);
    // Connected before any outside listener can be, and Qt runs slots in connection order: the
    // refusal is already empty when AgentsView rebuilds the detail for the new selection.
    connect(this, &AgentsScreen::selectionChanged, this, [this] { setLaunchRefusal({}); });
    if (m_store) {
        connect(m_store, &AgentStore::agentsChanged, this, [this] {
            // The selection is checked before contentChanged goes out, so listeners do not rebuild
            // around an agent that has just left the store.
            keepSelectionValid();
            Q_EMIT contentChanged();
        });
    }
    if (m_models)
        connect(m_models, &ModelStore::installedChanged, this, &AgentsScreen::contentChanged);
    if (m_runner) {
        connect(m_runner, &AgentRunner::assignedAgentChanged, this, &AgentsScreen::contentChanged);
        connect(m_runner, &AgentRunner::activeRunChanged, this, &AgentsScreen::runChanged);
        // A refusal names the agent that held the runner, so it is dropped once no run is active.
        // Changes during an active run, such as a new log line, leave it in place.
        connect(m_runner, &AgentRunner::activeRunChanged, this, [this] {
            if (!m_runner->activeRun() || !m_runner->activeRun()->status.isActive())
                setLaunchRefusal({});
        });
    }
}

const AgentList &AgentsScreen::agents() const
{
    // The method returns a reference, so the empty list must outlive the call; a local one would
    // dangle.
    static const AgentList none;
    return m_store ? m_store->agents() : none;
}

QString AgentsScreen::countLabel(qsizetype count)
{
    if (count == 0)
        return QStringLiteral("Aucun agent");
    if (count == 1)
        return QStringLiteral("1 agent configuré");
    return QString::number(count) + QStringLiteral(" agents configurés");
}

QString AgentsScreen::modelLabel(const QString &modelID) const
{
    if (m_models) {
        if (const std::optional<LocalModel> model = m_models->installedModel(modelID))
            return model->friendlyName();
    }
    // Reached without a model store, or when the model is not installed (any more): the agent then
    // still shows which model it asks for.
    return modelID;
}

QString AgentsScreen::rowLine(const Agent &agent) const
{
    return modelLabel(agent.modelID) + QStringLiteral(" · ") + agent.trigger.label()
           + (agent.loopForever ? QStringLiteral(" · ∞") : QString());
}

QString AgentsScreen::loopText(const Agent &agent)
{
    return agent.loopForever ? QStringLiteral("Infinie (tourne en continu)") : QStringLiteral("Unique (une seule exécution)");
}

QString AgentsScreen::shellText(const Agent &agent)
{
    return agent.allowsShell ? QStringLiteral("Autorisées (logiciels + commandes)") : QStringLiteral("Non autorisées");
}

QString AgentsScreen::endConditionsText(const Agent &agent)
{
    QStringList labels;
    for (const AgentEndCondition &condition : agent.endConditions)
        labels << condition.label();
    return labels.isEmpty() ? QStringLiteral("Aucune") : labels.join(QStringLiteral(" · "));
}

QString AgentsScreen::runSummary(const AgentRun &run)
{
    return iterationCount(run.iteration) + QStringLiteral(" · depuis ")
           + run.startedAt.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

void AgentsScreen::select(const std::optional<QUuid> &id)
{
    // Selecting the same agent again emits nothing, which spares a rebuild and keeps a refusal
    // that is being shown.
    if (m_selection == id)
        return;
    m_selection = id;
    Q_EMIT selectionChanged();
}

std::optional<Agent> AgentsScreen::selectedAgent() const
{
    return m_selection && m_store ? m_store->agent(*m_selection) : std::nullopt;
}

std::optional<AgentRun> AgentsScreen::runOf(const Agent &agent) const
{
    // isActive() is true only with a runner, so m_runner can be used below without another test.
    // The run's status is not looked at: a finished run is still returned while the runner holds
    // it.
    if (!isActive(agent))
        return std::nullopt;
    return m_runner->activeRun();
}

bool AgentsScreen::isActive(const Agent &agent) const
{
    return m_runner && m_runner->assignedAgent() && m_runner->assignedAgent()->id == agent.id;
}

bool AgentsScreen::isRunning(const Agent &agent) const
{
    const std::optional<AgentRun> run = runOf(agent);
    return run && run->status.isActive();
}

QString AgentsScreen::nextStartText(const Agent &agent) const
{
    return m_scheduler ? m_scheduler->nextStartText(agent.id) : QString();
}

std::optional<QString> AgentsScreen::saveLog(const Agent &agent, const QString &path) const
{
    const std::optional<AgentRun> run = runOf(agent);
    // An agent that is not the runner's is written with an empty list of entries, not refused.
    return writeAgentLog(path, run ? run->entries : QList<AgentRunEntry>());
}

void AgentsScreen::setLaunchRefusal(const QString &text)
{
    if (m_launchRefusal == text)
        return;
    m_launchRefusal = text;
    Q_EMIT launchRefusalChanged();
}

void AgentsScreen::openEditor(const AgentEditorMode &mode)
{
    // Emits even when the same mode is already open; AgentsView::syncEditor compares identities
    // and keeps its sheet in that case.
    m_editor = mode;
    Q_EMIT editorChanged();
}

void AgentsScreen::closeEditor()
{
    if (!m_editor)
        return;
    m_editor.reset();
    Q_EMIT editorChanged();
}

// Each action that needs the runner or the store does nothing when that object is gone. Pause,
// Resume, StartNow, Stop and ClearLog act on whatever run the runner holds and do not look at
// `agent`.
void AgentsScreen::perform(Action action, const Agent &agent)
{
    switch (action) {
    case Action::Launch:
        if (!m_runner)
            break;
        // The runner refuses while another run holds it; the user is told which.
        if (m_runner->activeRun() && m_runner->activeRun()->status.isActive()) {
            const QString other = m_runner->assignedAgent() ? m_runner->assignedAgent()->name : QString();
            // With agent A running, launching B sets the refusal naming A, while launching A again
            // is ignored without a message. Neither reaches start().
            if (!m_runner->assignedAgent() || m_runner->assignedAgent()->id != agent.id)
                setLaunchRefusal(QStringLiteral("Un autre agent est en cours : « ") + other + QStringLiteral(" »"));
            break;
        }
        setLaunchRefusal({});
        m_runner->start(agent, m_engine, m_models, m_store);
        break;
    case Action::CopyLog:
    case Action::SaveLog:
        // The clipboard and the file dialog are the view's.
        break;
    case Action::Pause:
        if (m_runner)
            m_runner->pause();
        break;
    case Action::Resume:
        if (m_runner)
            m_runner->resume();
        break;
    case Action::StartNow:
        if (m_runner)
            m_runner->startNow();
        break;
    case Action::Stop:
        if (m_runner)
            m_runner->stop();
        break;
    case Action::ClearLog:
        if (m_runner)
            m_runner->clearLog();
        break;
    case Action::Edit:
        openEditor({agent});
        break;
    case Action::Delete:
        if (m_store)
            m_store->remove(agent);
        // The store's agentsChanged may already have cleared the selection through
        // keepSelectionValid(). An empty selection never equals an id, so this step then does
        // nothing; without a store it is what clears it.
        if (m_selection == agent.id)
            select(std::nullopt);
        break;
    }
}

void AgentsScreen::save(const Agent &agent)
{
    if (!m_store)
        return;
    // The editor's mode tells adding from updating, so it must be read before closeEditor() resets
    // it. With no editor open the agent is added.
    if (!m_editor || m_editor->creating())
        m_store->add(agent);
    else
        m_store->update(agent);
    if (m_runner)
        m_runner->refreshAssignedAgent(*m_store);
    closeEditor();
    // Last, so that the agent is in the store when selectionChanged makes listeners look it up. If
    // it was selected already, select() emits nothing.
    select(agent.id);
}

void AgentsScreen::openFirstIfRequested(const QString &variable)
{
    // `variable` is the variable's value, not its name: "1" passes, while "true" or an empty value
    // does not. A selection already made is kept.
    if (variable != QLatin1String("1") || m_selection || agents().isEmpty())
        return;
    select(agents().first().id);
}

void AgentsScreen::keepSelectionValid()
{
    if (m_selection && !selectedAgent())
        select(std::nullopt);
}
