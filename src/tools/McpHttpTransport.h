#pragma once

#include "tools/McpConfig.h"
#include "tools/McpTransport.h"

#include <QNetworkAccessManager>
#include <QPointer>

class QNetworkReply;

// An MCP server over Streamable HTTP: each message is POSTed to its address; the answer comes
// back as one JSON body or as a stream of server-sent events. The session the server gives at
// initialisation (Mcp-Session-Id) goes with every later request, with the protocol version; a
// GET stream, when the server offers one, brings what it sends unasked (a changed tool list).
// Closing ends the session with a DELETE.
class McpHttpTransport : public McpTransport
{
    Q_OBJECT
public:
    explicit McpHttpTransport(McpServerConfig server, QObject *parent = nullptr);
    ~McpHttpTransport() override;

    void open() override;
    void send(const QJsonObject &message) override;
    void close() override;
    void setProtocolVersion(const QString &version) override { m_protocolVersion = version.toUtf8(); }

    QByteArray sessionId() const { return m_sessionId; }

private:
    QNetworkRequest request() const;
    // Reads a reply as it comes: one JSON body, or events.
    void follow(QNetworkReply *reply, bool listening);
    void openListening();
    void fail(const QString &why);

    McpServerConfig m_server;
    QNetworkAccessManager m_network;
    QByteArray m_sessionId;
    QByteArray m_protocolVersion;
    QPointer<QNetworkReply> m_listening;
    bool m_listenTried = false;
    bool m_closing = false;
};
