/*
 * Holds the agent list between a JSON file and its users. Lookups by id hand out copies, so a
 * change reaches the list only through add(), update() or remove(). Listeners of agentsChanged run
 * before the file is written.
 */
#include "agents/AgentStore.h"

#include "core/AppPaths.h"

#include <QJsonArray>
#include <QJsonDocument>

AgentStore::AgentStore(QObject *parent)
    : QObject(parent)
    , m_file(AppPaths::agentsURL())
{
    AppPaths::ensure();
    const std::optional<QByteArray> bytes = m_file.read();
    if (!bytes)
        return;
    std::optional<AgentList> agents = decode(*bytes);
    // No bytes and undecodable bytes are kept apart: only the latter mark the document unreadable.
    if (!agents) {
        m_file.markUnreadable();
        return;
    }
    m_agents = std::move(*agents);
}

std::optional<AgentList> AgentStore::decode(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return std::nullopt;
    RecordFile::Fields fields(document.object());
    const std::optional<QJsonArray> array = fields.array("agents");
    if (!array || !fields.ok())
        return std::nullopt;
    AgentList agents;
    for (const QJsonValue &value : *array) {
        std::optional<Agent> agent = Agent::fromJson(value);
        // One bad entry rejects the whole file. Skipping it would give a shorter list, which the
        // next persist() would write back, losing that agent.
        if (!agent)
            return std::nullopt;
        agents.append(std::move(*agent));
    }
    return agents;
}

QByteArray AgentStore::encode(const AgentList &agents)
{
    QJsonArray array;
    for (const Agent &agent : agents)
        array.append(agent.toJson());
    return QJsonDocument(QJsonObject{{QStringLiteral("agents"), array}}).toJson(QJsonDocument::Compact);
}

std::optional<Agent> AgentStore::agent(const QUuid &id) const
{
    for (const Agent &agent : m_agents) {
        if (agent.id == id)
            return agent;
    }
    return std::nullopt;
}

void AgentStore::add(const Agent &agent)
{
    // With a duplicate id, agent() and update() then reach this newer entry, as both stop at the
    // first match.
    m_agents.prepend(agent);
    Q_EMIT agentsChanged();
    persist();
}

void AgentStore::update(const Agent &agent)
{
    for (Agent &existing : m_agents) {
        if (existing.id == agent.id) {
            existing = agent;
            Q_EMIT agentsChanged();
            persist();
            return;
        }
    }
}

void AgentStore::remove(const Agent &agent)
{
    // Copied because `agent` may refer to an element of m_agents, which removeIf() moves or
    // destroys while the predicate still needs the id.
    const QUuid id = agent.id;
    if (m_agents.removeIf([&id](const Agent &a) { return a.id == id; }) > 0)
        Q_EMIT agentsChanged();
    persist();
}

void AgentStore::persist()
{
    m_file.write(encode(m_agents));
}
