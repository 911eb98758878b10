/*
 * Holds the list of servers in memory and writes all of it back after a change. The constructor
 * fills the list from the file and composes the notice when part of the text was refused. Later
 * changes follow one order: alter m_servers, save, then emit serversChanged(), so listeners read
 * the new list.
 */
#include "tools/McpConfigStore.h"

#include "core/AppPaths.h"

#include <QFileInfo>

McpConfigStore::McpConfigStore(QObject *parent)
    : QObject(parent)
    , m_file(AppPaths::mcpURL(), true)
{
    // Without any bytes to read, the list stays empty and no notice is made.
    const std::optional<QByteArray> bytes = m_file.read();
    if (!bytes)
        return;
    const McpConfig::Parsed parsed = McpConfig::parse(*bytes);
    m_servers = parsed.servers;
    if (parsed.problems.isEmpty())
        return;
    // What could not be read is kept aside, whole, before anything is written over it.
    m_file.markUnreadable();
    const QString where = m_file.setAsideNow()
                              ? QStringLiteral(" Le fichier d'origine est conservé sous le nom %1.")
                                    .arg(QFileInfo(m_file.setAsidePath()).fileName())
                              : QStringLiteral(" Il n'a pas pu être mis de côté : aucun changement n'y sera enregistré.");
    // An empty list here means no entry could be used; with one good entry and one bad, the "en
    // partie" wording is chosen. The parser's own sentences follow.
    m_notice = (m_servers.isEmpty() ? QStringLiteral("La liste des serveurs d'outils (mcp.json) était illisible.")
                                    : QStringLiteral("La liste des serveurs d'outils (mcp.json) était en partie illisible."))
               + where + QLatin1Char(' ') + parsed.problems.join(QLatin1Char(' '));
    if (!m_servers.isEmpty())
        save();
}

// Returns a copy: changing it has no effect on the store until it is passed to put().
std::optional<McpServerConfig> McpConfigStore::server(const QString &name) const
{
    for (const McpServerConfig &server : m_servers) {
        if (server.name == name)
            return server;
    }
    return std::nullopt;
}

// The name is the key. A replaced server keeps its place in the list, and a new one goes to the
// end.
void McpConfigStore::put(const McpServerConfig &server)
{
    const auto found = std::find_if(m_servers.begin(), m_servers.end(),
                                    [&](const McpServerConfig &known) { return known.name == server.name; });
    if (found != m_servers.end())
        *found = server;
    else
        m_servers << server;
    save();
    Q_EMIT serversChanged();
}

// An unknown name causes neither a write nor a signal.
void McpConfigStore::remove(const QString &name)
{
    if (m_servers.removeIf([&](const McpServerConfig &server) { return server.name == name; }) == 0)
        return;
    save();
    Q_EMIT serversChanged();
}

// Works on a copy and lets put() store, save and announce it. An unknown name or an unchanged
// value stops before that, which spares a rewrite of the file.
void McpConfigStore::setDisabled(const QString &name, bool disabled)
{
    std::optional<McpServerConfig> changed = server(name);
    if (!changed || changed->disabled == disabled)
        return;
    changed->disabled = disabled;
    put(*changed);
}

void McpConfigStore::clearNotice()
{
    if (m_notice.isEmpty())
        return;
    m_notice.clear();
    Q_EMIT noticeChanged();
}

// Writes m_servers as it stands, so the list must be updated before this call.
void McpConfigStore::save()
{
    m_file.write(McpConfig::serialize(m_servers));
}
