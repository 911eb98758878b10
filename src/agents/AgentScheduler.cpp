/*
 * Turns a one-second timer into automatic agent starts. Two hashes keyed by agent id carry the
 * state: the next start time, and the interval it was computed from. followAgents() rebuilds both
 * from the store at construction and on agentsChanged, and check() reads them at each tick.
 */
#include "agents/AgentScheduler.h"

#include "agents/AgentRunner.h"
#include "agents/AgentStore.h"

AgentScheduler::AgentScheduler(AgentStore *agents, AgentRunner *runner, EngineManager *engine, ModelStore *models,
                               QObject *parent)
    : QObject(parent)
    , m_agents(agents)
    , m_runner(runner)
    , m_engine(engine)
    , m_models(models)
{
    m_timer.setInterval(std::chrono::seconds(1));
    connect(&m_timer, &QTimer::timeout, this, [this] { check(); });
    if (m_agents)
        connect(m_agents, &AgentStore::agentsChanged, this, [this] { followAgents(QDateTime::currentDateTime()); });
    followAgents(QDateTime::currentDateTime());
    m_timer.start();
}

QString AgentScheduler::nextStartText(const QUuid &agentID) const
{
    const auto it = m_next.constFind(agentID);
    if (it == m_next.cend())
        return {};
    return QStringLiteral("Prochain lancement à ") + it->toString(QStringLiteral("HH:mm"));
}

// Interval agents get a start time when they appear or their interval changes; the others lose theirs.
void AgentScheduler::followAgents(const QDateTime &now)
{
    AgentStartTimes next;
    QHash<QUuid, qint64> seconds;
    for (const Agent &agent : m_agents ? m_agents->agents() : AgentList{}) {
        if (agent.trigger.kind != AgentTrigger::Kind::Interval || !agent.isReady())
            continue;
        const qint64 interval = AgentRunner::intervalSeconds(agent.trigger.seconds);
        seconds.insert(agent.id, interval);
        // An unchanged interval keeps its start time, so editing anything else does not postpone
        // the agent. With 600 seconds counted from 14:00, such an edit at 14:05 leaves 14:10,
        // while a change to 1200 gives 14:25.
        next.insert(agent.id, m_seconds.value(agent.id) == interval ? m_next.value(agent.id) : now.addSecs(interval));
    }
    m_seconds = seconds;
    if (next != m_next) {
        m_next = next;
        Q_EMIT nextStartsChanged();
    }
}

void AgentScheduler::check(const QDateTime &now)
{
    if (!m_agents || !m_runner)
        return;
    const OptionalAgentRun &run = m_runner->activeRun();
    const bool busy = run && run->status.isActive();
    for (auto it = m_next.begin(); it != m_next.end(); ++it) {
        // An entry skipped below keeps its past time, so it is found due again at the next tick.
        if (it.value() > now)
            continue;
        const std::optional<Agent> agent = m_agents->agent(it.key());
        // Its own looping run still going: that run keeps the rhythm.
        if (!agent || busy)
            continue;
        // Counted from now, not from the missed time: 600 seconds due at 14:10 but started at
        // 14:13 gives 14:23, with no catching up.
        it.value() = now.addSecs(m_seconds.value(it.key(), AgentTrigger::defaultSeconds));
        Q_EMIT nextStartsChanged();
        m_runner->start(*agent, m_engine, m_models, m_agents, AgentRunner::Origin::Automatic);
        return; // one start at a time: the runner is busy now
    }
}
