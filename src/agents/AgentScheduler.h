#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <chrono>

class AgentRunner;
class AgentStore;
class EngineManager;
class ModelStore;

using AgentStartTimes = QHash<QUuid, QDateTime>;

// Starts the agents whose trigger is an interval, by themselves, at that interval while
// Nimbrel runs: the first start one interval after launch (or after the agent was given its
// interval), the next one interval after the previous start. A start that finds the runner
// busy waits until it is free. A looping agent keeps its one run (its loop waits the interval
// between iterations); any other runs one mission per start.
class AgentScheduler : public QObject
{
    Q_OBJECT
    // When each interval agent starts next (local time of the start).
    Q_PROPERTY(AgentStartTimes nextStarts READ nextStarts NOTIFY nextStartsChanged)

public:
    AgentScheduler(AgentStore *agents, AgentRunner *runner, EngineManager *engine, ModelStore *models,
                   QObject *parent = nullptr);

    const AgentStartTimes &nextStarts() const { return m_next; }
    // "Prochain lancement à 14:30"; empty for an agent that does not start by itself.
    QString nextStartText(const QUuid &agentID) const;

    // Looks for due agents now (the timer does it every `tick`).
    void check(const QDateTime &now = QDateTime::currentDateTime());
    void setTick(std::chrono::milliseconds tick) { m_timer.setInterval(tick); }

Q_SIGNALS:
    void nextStartsChanged();

private:
    void followAgents(const QDateTime &now);

    QPointer<AgentStore> m_agents;
    QPointer<AgentRunner> m_runner;
    QPointer<EngineManager> m_engine;
    QPointer<ModelStore> m_models;
    AgentStartTimes m_next;
    QHash<QUuid, qint64> m_seconds; // the interval each start time was set from
    QTimer m_timer;
};
