#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <optional>

// Written to agents.json (trigger, end conditions and agent objects); the keys and the
// "kind" texts are part of the file format.

// When an agent starts, and how long a looping agent waits between two iterations.
struct AgentTrigger
{
    enum class Kind { Manual, OnLaunch, Interval };
    static constexpr qint64 defaultSeconds = 60;

    Kind kind = Kind::Manual;
    qint64 seconds = 0; // Interval only

    static AgentTrigger manual() { return {}; }
    static AgentTrigger onLaunch() { return {Kind::OnLaunch, 0}; }
    static AgentTrigger interval(qint64 seconds) { return {Kind::Interval, seconds}; }

    // "Manuel", "Au lancement", "Toutes les 60s".
    QString label() const;
    // "manual", "onLaunch", "interval".
    static QString rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(const QString &text);

    QJsonObject toJson() const;
    static std::optional<AgentTrigger> fromJson(const QJsonValue &value);

    // The seconds only count for an interval.
    friend bool operator==(const AgentTrigger &a, const AgentTrigger &b)
    {
        return a.kind == b.kind && (a.kind != Kind::Interval || a.seconds == b.seconds);
    }
};

// When a run ends by itself; tested after every answer, in list order.
struct AgentEndCondition
{
    enum class Kind { MaxIterations, MaxDuration, SuccessKeyword };

    Kind kind = Kind::MaxIterations;
    qint64 value = 0; // iterations, or minutes
    QString keyword{}; // SuccessKeyword only

    static AgentEndCondition maxIterations(qint64 count) { return {Kind::MaxIterations, count, {}}; }
    static AgentEndCondition maxDuration(qint64 minutes) { return {Kind::MaxDuration, minutes, {}}; }
    static AgentEndCondition successKeyword(const QString &word) { return {Kind::SuccessKeyword, 0, word}; }

    // "Arrêt après 3 itérations", "Durée max 10 min", "Réussite si contient « TERMINÉ »".
    QString label() const;
    // The kind's text; a list holds one condition of each kind at most, so it tells them apart.
    QString id() const { return rawValue(kind); }
    // "maxIterations", "maxDuration", "successKeyword".
    static QString rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(const QString &text);

    QJsonObject toJson() const;
    static std::optional<AgentEndCondition> fromJson(const QJsonValue &value);

    friend bool operator==(const AgentEndCondition &a, const AgentEndCondition &b)
    {
        if (a.kind != b.kind)
            return false;
        return a.kind == Kind::SuccessKeyword ? a.keyword == b.keyword : a.value == b.value;
    }
};

// "1 itération", "3 itérations" (0 and 1 take the singular in French).
QString iterationCount(qint64 count);

// An autonomous mission given to one installed model.
struct Agent
{
    static constexpr const char *defaultIcon = "person.3";

    QUuid id = QUuid::createUuid();
    QString name{};
    QString icon = QLatin1String(defaultIcon);
    QString mission{};
    QString modelID{}; // LocalModel::id of the model that runs it
    AgentTrigger trigger{};
    bool loopForever = false;
    QList<AgentEndCondition> endConditions{};
    bool allowsShell = false; // may have commands run through "ACTION:" lines
    // "Demander avant chaque commande": each command waits for the user's yes. On for a new
    // agent; an agent written before the setting existed keeps running without asking.
    bool asksApproval = true;
    // The MCP tools it may call, by "server/tool" name; none when absent. A call follows
    // asksApproval as a command does.
    QStringList tools{};
    QDateTime createdAt = QDateTime::currentDateTimeUtc();

    // `icon` trimmed; "person.3" when nothing is left.
    QString iconSymbol() const;
    // The trimmed mission: the start of the system message sent to the model.
    QString systemPrompt() const;
    // A name and a mission that are not blank, and a model. Only a ready agent is launched.
    bool isReady() const;

    QJsonObject toJson() const;
    // Every key is optional (absent or null takes its default); a value of the wrong type, an
    // unknown kind or a malformed id anywhere is no agent at all.
    static std::optional<Agent> fromJson(const QJsonValue &value);

    friend bool operator==(const Agent &, const Agent &) = default;
};

Q_DECLARE_METATYPE(Agent)

using AgentList = QList<Agent>;
