#pragma once

#include "tools/McpTool.h"
#include "tools/McpTransport.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>

// One request sent to a server and, once finished(), its answer: `result`, or `error` in
// French. cancel() gives up on it and tells the server (notifications/cancelled). Owned by
// the client; the caller deletes it once read.
class McpRequest : public QObject
{
    Q_OBJECT
public:
    qint64 id = 0;
    QJsonObject result;
    QByteArray raw; // the whole response as the server wrote it
    QString error;
    int errorCode = 0; // the server's JSON-RPC code, 0 for ours
    bool cancelled = false;

    bool isFinished() const { return m_finished; }
    void cancel(const QString &reason = QStringLiteral("Arrêté par l'utilisateur"));

Q_SIGNALS:
    void finished();
    // Asked by cancel(): the client tells the server.
    void cancelRequested(const QString &reason);

private:
    friend class McpClient;
    // Ends it with `why`, telling the server `reason`.
    void giveUp(const QString &why, const QString &reason);
    void finish();
    bool m_finished = false;
};

// The client side of the Model Context Protocol over one transport: initialize (the current
// published revision offered, it or the previous one accepted), the tools and their pages,
// tools/call, the server's notice that its tools changed, cancellation and time limits.
// Requests the server makes of us are answered: ping, and "not offered" for the rest.
class McpClient : public QObject
{
    Q_OBJECT
public:
    enum class State { Idle, Connecting, Ready, Closed };
    Q_ENUM(State)

    static constexpr auto currentRevision = "2025-11-25";
    static constexpr auto previousRevision = "2025-06-18";
    // At most this many tools from one server, and pages to get them.
    static constexpr int maxTools = 500;
    static constexpr int maxPages = 50;

    McpClient(QString serverName, std::unique_ptr<McpTransport> transport, QObject *parent = nullptr);
    ~McpClient() override;

    // Connects, negotiates and lists the tools; false with error() when it could not.
    QCoro::Task<bool> connectToServer(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void close();

    State state() const { return m_state; }
    QString error() const { return m_error; }
    QString protocolVersion() const { return m_protocolVersion; }
    QJsonObject serverInfo() const { return m_serverInfo; }
    const QList<McpTool> &tools() const { return m_tools; }
    McpTransport *transport() const { return m_transport.get(); }

    // Lists the tools again, page after page.
    QCoro::Task<bool> refreshTools();
    // Sends a request; see McpRequest. `timeout` ends it (and tells the server) when it runs
    // out; zero waits as long as the connection lasts.
    McpRequest *request(const QString &method, const QJsonObject &params, std::chrono::milliseconds timeout);
    // Waits for `request` and deletes it.
    static QCoro::Task<McpRequest *> finished(McpRequest *request);
    // Calls a tool. `started`, when given, receives the request as soon as it is sent (to
    // cancel it when the user stops).
    QCoro::Task<McpToolResult> callTool(QString name, QJsonObject arguments, std::chrono::milliseconds timeout,
                                        std::function<void(McpRequest *)> started = {});

Q_SIGNALS:
    void stateChanged();
    void toolsChanged();
    // The connection was lost after it was made.
    void lost(const QString &why);

private:
    void handle(const QJsonObject &message, const QByteArray &raw);
    void answerServer(const QJsonObject &message);
    void failAll(const QString &why);
    void setState(State state);

    QString m_serverName;
    std::unique_ptr<McpTransport> m_transport;
    State m_state = State::Idle;
    QString m_error;
    QString m_protocolVersion;
    QJsonObject m_serverInfo;
    QJsonObject m_serverCapabilities;
    QList<McpTool> m_tools;
    qint64 m_nextId = 1;
    QHash<qint64, QPointer<McpRequest>> m_pending;
    bool m_refreshing = false;
    bool m_refreshAgain = false;
};
