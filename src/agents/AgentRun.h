#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <optional>

// Where a run stands. Runs live in memory only.
struct AgentRunStatus
{
    enum class Kind { Running, Waiting, Approval, Paused, Finished, Stopped, Failed };

    Kind kind = Kind::Running;
    QString message{}; // Failed: what went wrong; Waiting: what the run waits for (in French)

    static AgentRunStatus running() { return {}; }
    static AgentRunStatus waiting(const QString &message) { return {Kind::Waiting, message}; }
    // A command waits for the user's yes.
    static AgentRunStatus approval() { return {Kind::Approval, QStringLiteral("En attente de votre accord")}; }
    static AgentRunStatus paused() { return {Kind::Paused, {}}; }
    static AgentRunStatus finished() { return {Kind::Finished, {}}; }
    static AgentRunStatus stopped() { return {Kind::Stopped, {}}; }
    static AgentRunStatus failed(const QString &message) { return {Kind::Failed, message}; }

    // Running, waiting or paused: the run still holds the runner.
    bool isActive() const
    {
        return kind == Kind::Running || kind == Kind::Waiting || kind == Kind::Approval || kind == Kind::Paused;
    }

    friend bool operator==(const AgentRunStatus &a, const AgentRunStatus &b)
    {
        const bool hasMessage = a.kind == Kind::Failed || a.kind == Kind::Waiting;
        return a.kind == b.kind && (!hasMessage || a.message == b.message);
    }
};

// One line of a run's execution log.
struct AgentRunEntry
{
    QUuid id = QUuid::createUuid();
    QString text{}; // iteration prefix included
    QDateTime date = QDateTime::currentDateTimeUtc();
    // More to read under the line, folded in the log view: the first lines a command printed.
    QString detail{};

    friend bool operator==(const AgentRunEntry &, const AgentRunEntry &) = default;
};

// The log as plain text, one "HH:mm:ss  text" line per entry (local time) with its detail
// indented below: what "Copier le journal" and "Enregistrer le journal…" give.
QString agentLogText(const QList<AgentRunEntry> &entries);

// The current (or last) run of an agent.
struct AgentRun
{
    QUuid id = QUuid::createUuid();
    QUuid agentID{};
    int iteration = 0; // the last iteration that completed
    int turn = 0;      // the iteration the log's lines belong to: the one under way, else the last
    AgentRunStatus status{};
    QString lastOutput{}; // the first 2000 characters of the last answer
    QList<AgentRunEntry> entries{};
    QDateTime startedAt = QDateTime::currentDateTimeUtc();

    // The log's texts, in order.
    QStringList lines() const;

    friend bool operator==(const AgentRun &, const AgentRun &) = default;
};

Q_DECLARE_METATYPE(AgentRun)

// A command of an agent that waits for the user's yes ("Demander avant chaque commande").
struct CommandApproval
{
    QUuid runID{};
    QString agentName{};
    QString command{};
    QString workingDirectory{};
    QDateTime askedAt = QDateTime::currentDateTimeUtc();

    friend bool operator==(const CommandApproval &, const CommandApproval &) = default;
};

using OptionalCommandApproval = std::optional<CommandApproval>;

using OptionalAgentRun = std::optional<AgentRun>;
