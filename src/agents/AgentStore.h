#pragma once

#include "agents/Agent.h"
#include "core/RecordFile.h"

#include <QObject>

// The user's agents, kept in agents.json. One store for the whole process, on the main
// thread; the list in memory is the truth and the file is rewritten whole after each change.
// Runs are not kept here: they live in the AgentRunner.
class AgentStore : public QObject
{
    Q_OBJECT
    Q_PROPERTY(AgentList agents READ agents NOTIFY agentsChanged)

public:
    // Creates the support directories and loads AppPaths::agentsURL(); a missing file, or one
    // in which any agent fails to decode, leaves the store empty.
    explicit AgentStore(QObject *parent = nullptr);

    // In display order; new agents come first.
    const AgentList &agents() const { return m_agents; }
    QString fileURL() const { return m_file.path(); }
    std::optional<Agent> agent(const QUuid &id) const;

    // Inserts at the front; ids are not checked for uniqueness.
    void add(const Agent &agent);
    // Replaces the first agent with the same id, in place; an unknown agent changes nothing
    // and writes nothing.
    void update(const Agent &agent);
    // Removes every agent with that id; writes the file even when nothing was removed. A run
    // of that agent goes on.
    void remove(const Agent &agent);

    // agents.json: {"agents":[…]}. No value when the bytes are not such a file.
    static std::optional<AgentList> decode(const QByteArray &bytes);
    static QByteArray encode(const AgentList &agents);

Q_SIGNALS:
    void agentsChanged();

private:
    void persist();

    RecordFile::Document m_file;
    AgentList m_agents;
};
