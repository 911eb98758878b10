#include "agents/Agent.h"

#include "core/ReferenceDate.h"
#include "core/RecordFile.h"

#include <QJsonArray>

namespace {

// Used for writing only: both fromJson functions spell "kind" out themselves, so the two spellings
// must change together or saved agents no longer load.
const QString kindKey = QStringLiteral("kind");

} // namespace

QString AgentTrigger::label() const
{
    // There is no default case, so a compiler that checks enum switches can point here when a kind
    // is added; until it is handled, a new kind would get the interval's text.
    switch (kind) {
    case Kind::Manual:
        return QStringLiteral("Manuel");
    case Kind::OnLaunch:
        return QStringLiteral("Au lancement");
    case Kind::Interval:
        break;
    }
    return QStringLiteral("Toutes les %1s").arg(seconds);
}

QString AgentTrigger::rawValue(Kind kind)
{
    switch (kind) {
    case Kind::Manual:
        return QStringLiteral("manual");
    case Kind::OnLaunch:
        return QStringLiteral("onLaunch");
    case Kind::Interval:
        break;
    }
    return QStringLiteral("interval");
}

std::optional<AgentTrigger::Kind> AgentTrigger::kindFromRawValue(const QString &text)
{
    // Searching through rawValue() keeps each spelling in one place. The comparison is exact
    // ("Manual" finds nothing), and a kind left out of this list could be written but not read
    // back.
    for (Kind kind : {Kind::Manual, Kind::OnLaunch, Kind::Interval}) {
        if (rawValue(kind) == text)
            return kind;
    }
    return std::nullopt;
}

QJsonObject AgentTrigger::toJson() const
{
    QJsonObject object{{kindKey, rawValue(kind)}};
    // Leaving the seconds out loses nothing for the other kinds, since operator== ignores them
    // there.
    if (kind == Kind::Interval)
        object.insert(QStringLiteral("seconds"), seconds);
    return object;
}

std::optional<AgentTrigger> AgentTrigger::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    RecordFile::Fields fields(value.toObject());
    const std::optional<QString> raw = fields.string("kind");
    // Unlike the seconds, the kind has no default: {"seconds": 30} alone is refused.
    const std::optional<Kind> kind = raw ? kindFromRawValue(*raw) : std::nullopt;
    if (!kind || !fields.ok())
        return std::nullopt;
    if (*kind != Kind::Interval)
        return AgentTrigger{*kind, 0}; // "seconds" means nothing here and is not looked at
    const std::optional<qint64> seconds = fields.integer("seconds");
    if (!fields.ok())
        return std::nullopt;
    // An absent number gives 60. Zero or a negative one is kept as read;
    // AgentRunner::intervalSeconds makes it 1 when the run waits.
    return interval(seconds.value_or(defaultSeconds));
}

QString iterationCount(qint64 count)
{
    return QStringLiteral("%1 %2").arg(count).arg(count > 1 ? QStringLiteral("itérations") : QStringLiteral("itération"));
}

QString AgentEndCondition::label() const
{
    switch (kind) {
    case Kind::MaxIterations:
        return QStringLiteral("Arrêt après ") + iterationCount(value);
    case Kind::MaxDuration:
        return QStringLiteral("Durée max %1 min").arg(value);
    case Kind::SuccessKeyword:
        break;
    }
    return QStringLiteral("Réussite si contient « ") + keyword + QStringLiteral(" »");
}

QString AgentEndCondition::rawValue(Kind kind)
{
    switch (kind) {
    case Kind::MaxIterations:
        return QStringLiteral("maxIterations");
    case Kind::MaxDuration:
        return QStringLiteral("maxDuration");
    case Kind::SuccessKeyword:
        break;
    }
    return QStringLiteral("successKeyword");
}

std::optional<AgentEndCondition::Kind> AgentEndCondition::kindFromRawValue(const QString &text)
{
    for (Kind kind : {Kind::MaxIterations, Kind::MaxDuration, Kind::SuccessKeyword}) {
        if (rawValue(kind) == text)
            return kind;
    }
    return std::nullopt;
}

QJsonObject AgentEndCondition::toJson() const
{
    // The type of "value" depends on the kind: a number in {"kind": "maxIterations", "value": 5},
    // a text for successKeyword. The reader therefore has to know the kind before it fetches the
    // value.
    return QJsonObject{{kindKey, rawValue(kind)},
                       {QStringLiteral("value"), kind == Kind::SuccessKeyword ? QJsonValue(keyword) : QJsonValue(value)}};
}

std::optional<AgentEndCondition> AgentEndCondition::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    RecordFile::Fields fields(value.toObject());
    const std::optional<QString> raw = fields.string("kind");
    const std::optional<Kind> kind = raw ? kindFromRawValue(*raw) : std::nullopt;
    if (!kind || !fields.ok())
        return std::nullopt;
    AgentEndCondition condition;
    switch (*kind) {
    case Kind::MaxIterations:
        condition = maxIterations(fields.integer("value").value_or(5));
        break;
    case Kind::MaxDuration:
        condition = maxDuration(fields.integer("value").value_or(10));
        break;
    case Kind::SuccessKeyword:
        // An empty keyword is accepted here; AgentRunner::stopReason passes over a blank one, so
        // it does not end a run.
        condition = successKeyword(fields.string("value").value_or(QString()));
        break;
    }
    // Asked again because the value was fetched inside the switch: a text where a count belongs
    // must refuse the condition, not pass as the default 5 or 10.
    if (!fields.ok())
        return std::nullopt;
    return condition;
}

QString Agent::iconSymbol() const
{
    const QString symbol = icon.trimmed();
    return symbol.isEmpty() ? QString::fromLatin1(defaultIcon) : symbol;
}

QString Agent::systemPrompt() const
{
    return mission.trimmed();
}

bool Agent::isReady() const
{
    // Says only that a model is named; whether it is installed is checked by AgentRunner::start.
    return !name.trimmed().isEmpty() && !mission.trimmed().isEmpty() && !modelID.isEmpty();
}

QJsonObject Agent::toJson() const
{
    QJsonArray conditions;
    for (const AgentEndCondition &condition : endConditions)
        conditions.append(condition.toJson());
    QJsonObject object{
        {QStringLiteral("id"), RecordFile::uuidText(id)},
        {QStringLiteral("name"), name},
        {QStringLiteral("icon"), icon},
        {QStringLiteral("mission"), mission},
        {QStringLiteral("modelID"), modelID},
        {QStringLiteral("trigger"), trigger.toJson()},
        {QStringLiteral("loopForever"), loopForever},
        {QStringLiteral("endConditions"), conditions},
        {QStringLiteral("allowsShell"), allowsShell},
        {QStringLiteral("asksApproval"), asksApproval},
        {QStringLiteral("createdAt"), ReferenceDate::secondsSince(createdAt)},
    };
    if (!tools.isEmpty())
        object.insert(QStringLiteral("tools"), QJsonArray::fromStringList(tools));
    return object;
}

std::optional<Agent> Agent::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    RecordFile::Fields fields(value.toObject());
    Agent agent;
    if (const auto id = fields.uuid("id"))
        agent.id = *id;
    agent.name = fields.string("name").value_or(QString());
    agent.icon = fields.string("icon").value_or(QString::fromLatin1(defaultIcon));
    agent.mission = fields.string("mission").value_or(QString());
    agent.modelID = fields.string("modelID").value_or(QString());
    agent.loopForever = fields.boolean("loopForever").value_or(false);
    agent.allowsShell = fields.boolean("allowsShell").value_or(false);
    agent.asksApproval = fields.boolean("asksApproval").value_or(false);
    if (const auto seconds = fields.number("createdAt"))
        agent.createdAt = RecordFile::dateFromSeconds(*seconds);
    const std::optional<QJsonObject> trigger = fields.object("trigger");
    const std::optional<QJsonArray> conditions = fields.array("endConditions");
    const std::optional<QJsonArray> tools = fields.array("tools");
    if (!fields.ok())
        return std::nullopt;
    for (const QJsonValue &tool : tools.value_or(QJsonArray())) {
        if (!tool.isString() || !tool.toString().contains(QLatin1Char('/')))
            return std::nullopt;
        agent.tools << tool.toString();
    }

    if (trigger) {
        const std::optional<AgentTrigger> decoded = AgentTrigger::fromJson(*trigger);
        if (!decoded)
            return std::nullopt;
        agent.trigger = *decoded;
    }
    for (const QJsonValue &element : conditions.value_or(QJsonArray())) {
        const std::optional<AgentEndCondition> condition = AgentEndCondition::fromJson(element);
        if (!condition)
            return std::nullopt;
        agent.endConditions.append(*condition);
    }
    return agent;
}
