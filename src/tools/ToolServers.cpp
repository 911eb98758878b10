/*
 * Keeps one entry per configured server, and connects it when it is first needed. tools(), call(),
 * connectAll() and the retry timers all go through ready(), which makes the connection or waits
 * for one under way; lose() records a failure and plans the next attempt. syncWithStore() rebuilds
 * the entries when the configuration changes. As ready() is a coroutine, entries and clients may
 * vanish while it is suspended, so code after each wait looks them up again by name.
 */
#include "tools/ToolServers.h"

#include "core/AppPaths.h"
#include "tools/McpConfigStore.h"
#include "tools/McpHttpTransport.h"
#include "tools/McpStdioTransport.h"

#include <QCoroTimer>
#include <QDir>

QString ToolServers::Status::text() const
{
    switch (phase) {
    case Phase::Disabled:
        return QStringLiteral("Désactivé");
    case Phase::Idle:
        return QStringLiteral("Pas encore démarré");
    case Phase::Connecting:
        return QStringLiteral("Connexion…");
    case Phase::Connected:
        return tools.size() == 1 ? QStringLiteral("Connecté · 1 outil") : QStringLiteral("Connecté · %1 outils").arg(tools.size());
    case Phase::Failed:
        break;
    }
    return QStringLiteral("Erreur : ") + error;
}

ToolServers::ToolServers(McpConfigStore *store, QObject *parent)
    : QObject(parent)
    , m_store(store)
{
    connect(store, &McpConfigStore::serversChanged, this, &ToolServers::syncWithStore);
    syncWithStore();
}

ToolServers::~ToolServers()
{
    stopAll();
}

QString ToolServers::logPath(const QString &name)
{
    return QDir(AppPaths::mcpLogsDir()).filePath(name + QStringLiteral(".log"));
}

ToolServers::Entry *ToolServers::entry(const QString &name)
{
    const auto found = m_entries.find(name);
    return found == m_entries.end() ? nullptr : found->second.get();
}

void ToolServers::syncWithStore()
{
    std::map<QString, std::unique_ptr<Entry>> kept;
    for (const McpServerConfig &config : m_store->servers()) {
        auto found = m_entries.find(config.name);
        std::unique_ptr<Entry> entry;
        if (found != m_entries.end() && found->second->config == config) {
            // An unchanged server keeps its entry, and with it its live connection; the moved-from
            // pointer left in m_entries is null, which the loop below checks for.
            entry = std::move(found->second);
        } else {
            // New, or changed: what ran with the old description ends.
            if (found != m_entries.end())
                stop(*found->second);
            entry = std::make_unique<Entry>();
            entry->config = config;
            entry->retry.setSingleShot(true);
            // The timer keeps the name, not the entry. The callback ignores the result because
            // ready() leaves the outcome in the entry's phase.
            connect(&entry->retry, &QTimer::timeout, this, [this, name = config.name] {
                QCoro::connect(ready(name), this, [](McpClient *) {});
            });
        }
        // Set before stop(), which leaves a Disabled phase alone but turns others into Idle.
        entry->phase = config.disabled ? Phase::Disabled : entry->phase == Phase::Disabled ? Phase::Idle : entry->phase;
        if (config.disabled)
            stop(*entry);
        kept.emplace(config.name, std::move(entry));
    }
    for (auto &[name, entry] : m_entries) {
        // What remains here with no counterpart in `kept` was removed from the configuration.
        if (entry && !kept.count(name))
            stop(*entry);
    }
    m_entries = std::move(kept);
    Q_EMIT changed();
}

void ToolServers::stop(Entry &entry)
{
    entry.retry.stop();
    // Until ready() is called again, lose() plans no new attempt.
    entry.wanted = false;
    if (entry.client) {
        // Disconnected before closing, so that a stop asked for here is not taken for a lost
        // connection and retried.
        entry.client->disconnect(this);
        entry.client->close();
        // Deleted later rather than now, as one of the client's own functions may be further up
        // the call stack.
        entry.client.release()->deleteLater();
    }
    if (entry.phase != Phase::Disabled)
        entry.phase = Phase::Idle;
}

void ToolServers::stopAll()
{
    // Stops alone would not be enough: this also turns away later calls to ready() and further
    // retries.
    m_stopped = true;
    for (auto &[name, entry] : m_entries)
        stop(*entry);
}

QList<ToolServers::Status> ToolServers::statuses() const
{
    QList<Status> all;
    // Follows the store's order; the map would give the names sorted.
    for (const McpServerConfig &config : m_store->servers()) {
        if (std::optional<Status> one = status(config.name))
            all << *one;
    }
    return all;
}

std::optional<ToolServers::Status> ToolServers::status(const QString &name) const
{
    const auto found = m_entries.find(name);
    if (found == m_entries.end())
        return std::nullopt;
    const Entry &entry = *found->second;
    Status status;
    status.name = name;
    status.phase = entry.phase;
    status.error = entry.error;
    status.lastLines = entry.lastLines;
    // Tools are listed only while connected; a server in another phase shows none.
    if (entry.client && entry.phase == Phase::Connected)
        status.tools = entry.client->tools();
    if (!entry.config.isHttp())
        status.logPath = logPath(name);
    return status;
}

QCoro::Task<McpClient *> ToolServers::ready(QString name)
{
    // This object may be destroyed during a wait; the pointer then turns null, and no member may
    // be touched.
    QPointer<ToolServers> self(this);
    Entry *server = entry(name);
    if (!server || server->phase == Phase::Disabled || m_stopped)
        co_return nullptr;
    server->wanted = true;
    // Another caller is connecting it: wait for the outcome.
    while (server->phase == Phase::Connecting) {
        QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(20));
        co_await std::move(pause);
        if (!self)
            co_return nullptr;
        // Looked up again after each 20 ms pause, as a configuration change may have replaced the
        // entry.
        server = entry(name);
        if (!server)
            co_return nullptr;
    }
    if (server->phase == Phase::Connected && server->client)
        co_return server->client.get();

    // A caller does not wait for the pause after a failure; the timer is stopped so that it does
    // not start an attempt of its own.
    server->retry.stop();
    // Set before the first wait of this attempt, so that a second caller finds it and waits
    // instead of replacing the client.
    server->phase = Phase::Connecting;
    Q_EMIT changed();
    std::unique_ptr<McpTransport> transport;
    if (server->config.isHttp())
        transport = std::make_unique<McpHttpTransport>(server->config);
    else
        transport = std::make_unique<McpStdioTransport>(server->config, logPath(name));
    server->client = std::make_unique<McpClient>(name, std::move(transport));
    QPointer<McpClient> client = server->client.get();
    QCoro::Task<bool> connecting = client->connectToServer();
    const bool connected = co_await std::move(connecting);
    if (!self || !client)
        co_return nullptr;
    server = entry(name);
    // The same name may now belong to a new entry, or to another client; this attempt's outcome
    // must not be written there.
    if (!server || server->client.get() != client)
        co_return nullptr; // removed or changed meanwhile
    if (!connected) {
        lose(name, client->error());
        co_return nullptr;
    }
    server->phase = Phase::Connected;
    server->error.clear();
    server->connectedFor.start();
    // Connected only after success: a failed attempt reaches lose() by the branch above, and is
    // counted once.
    connect(client, &McpClient::toolsChanged, this, &ToolServers::changed);
    connect(client, &McpClient::lost, this, [this, name](const QString &why) { lose(name, why); });
    Q_EMIT changed();
    co_return client.data();
}

void ToolServers::lose(const QString &name, const QString &why)
{
    Entry *server = entry(name);
    if (!server)
        return;
    if (server->client) {
        // Read before the client is let go, since the transport holds these lines. The cast gives
        // null for an HTTP server, which has none.
        if (auto *stdio = qobject_cast<McpStdioTransport *>(server->client->transport()))
            server->lastLines = stdio->lastLogLines();
        server->client->disconnect(this);
        server->client.release()->deleteLater();
    }
    // A connection that held for a while starts the pauses over.
    if (server->connectedFor.isValid() && server->connectedFor.elapsed() > lastRetry.count())
        server->failures = 0;
    // Invalid until the next success, so one long connection resets the count once, not at each
    // failure that follows.
    server->connectedFor.invalidate();
    ++server->failures;
    server->phase = Phase::Failed;
    server->error = why;
    if (server->wanted && !m_stopped) {
        // The pause doubles: firstRetry after the first failure, twice that after the second,
        // eight times after the fourth, never beyond lastRetry. The shift stops at 10 (1024
        // times), so a long run of failures cannot overflow it.
        const qint64 pause = std::min<qint64>(lastRetry.count(), firstRetry.count() << std::min(server->failures - 1, 10));
        server->retry.start(std::chrono::milliseconds(pause));
    }
    Q_EMIT changed();
}

QCoro::Task<QList<McpTool>> ToolServers::tools(QStringList servers)
{
    QPointer<ToolServers> self(this);
    QList<McpTool> all;
    for (const QString &name : servers) {
        QCoro::Task<McpClient *> connecting = ready(name);
        // Servers are connected one after the other, so their waits add up; one that cannot be
        // reached is left out and the others still count.
        McpClient *client = co_await std::move(connecting);
        if (!self)
            co_return {};
        if (client)
            all << client->tools();
    }
    co_return all;
}

QCoro::Task<McpToolResult> ToolServers::call(QString server, QString tool, QJsonObject arguments, std::chrono::milliseconds timeout,
                                            std::function<void(McpRequest *)> started)
{
    QPointer<ToolServers> self(this);
    QCoro::Task<McpClient *> connecting = ready(server);
    QPointer<McpClient> client = co_await std::move(connecting);
    if (!self || !client) {
        McpToolResult failed;
        // `self` is tested first: status() reads members, which are gone if this object was
        // destroyed during the wait.
        const std::optional<Status> known = self ? status(server) : std::nullopt;
        failed.failure = known && !known->error.isEmpty() ? QStringLiteral("Serveur « %1 » indisponible : %2").arg(server, known->error)
                                                          : QStringLiteral("Serveur « %1 » indisponible.").arg(server);
        co_return failed;
    }
    QCoro::Task<McpToolResult> calling = client->callTool(tool, arguments, timeout, std::move(started));
    co_return co_await std::move(calling);
}

void ToolServers::connectAll()
{
    for (const auto &[name, entry] : m_entries) {
        // A failed server whose timer is running is left to its pause; those disabled, connecting
        // or connected need nothing.
        if (entry->phase == Phase::Idle || (entry->phase == Phase::Failed && !entry->retry.isActive()))
            QCoro::connect(ready(name), this, [](McpClient *) {});
    }
}
