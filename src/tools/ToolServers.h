#pragma once

#include "tools/McpClient.h"
#include "tools/McpConfig.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <map>
#include <memory>

class McpConfigStore;

// The MCP servers of mcp.json as the chat, the agents and the Outils screen use them. A server
// starts when first needed and stays while Nimbrel runs; one that crashes is started again
// after a pause that doubles each time (up to a minute); all end at quit. Each server's state
// is what the screen says of it.
class ToolServers : public QObject
{
    Q_OBJECT
public:
    enum class Phase { Disabled, Idle, Connecting, Connected, Failed };

    struct Status
    {
        QString name;
        Phase phase = Phase::Idle;
        QString error;
        QStringList lastLines; // the server's last words on its standard error
        QList<McpTool> tools;
        QString logPath;       // empty for an HTTP server

        // "Connecté · 14 outils", "Erreur : …", "Désactivé", "Connexion…", "Pas encore démarré".
        QString text() const;
    };

    static constexpr std::chrono::milliseconds firstRetry{1000};
    static constexpr std::chrono::milliseconds lastRetry{60000};

    explicit ToolServers(McpConfigStore *store, QObject *parent = nullptr);
    ~ToolServers() override;

    McpConfigStore *store() const { return m_store; }
    QList<Status> statuses() const;
    std::optional<Status> status(const QString &name) const;
    // Where a stdio server's standard error is kept.
    static QString logPath(const QString &name);

    // The tools of `servers` (connected as needed); a server that cannot be reached gives none.
    QCoro::Task<QList<McpTool>> tools(QStringList servers);
    // Calls `tool` of `server`, connecting first if needed. See McpClient::callTool.
    QCoro::Task<McpToolResult> call(QString server, QString tool, QJsonObject arguments, std::chrono::milliseconds timeout,
                                    std::function<void(McpRequest *)> started = {});
    // Connects every enabled server (the screen lists their tools).
    void connectAll();
    // Ends every server now (quit).
    void stopAll();

Q_SIGNALS:
    void changed();

private:
    struct Entry
    {
        McpServerConfig config;
        std::unique_ptr<McpClient> client;
        Phase phase = Phase::Idle;
        QString error;
        QStringList lastLines;
        int failures = 0;
        bool wanted = false; // it was needed once: a crash has it started again
        QElapsedTimer connectedFor;
        QTimer retry;
    };

    void syncWithStore();
    QCoro::Task<McpClient *> ready(QString name);
    void lose(const QString &name, const QString &why);
    void stop(Entry &entry);
    Entry *entry(const QString &name);

    McpConfigStore *m_store;
    std::map<QString, std::unique_ptr<Entry>> m_entries;
    bool m_stopped = false;
};
