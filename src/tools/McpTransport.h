#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QStringList>

// How JSON-RPC messages go to an MCP server and come back: over a child's standard input and
// output (stdio) or over HTTP (Streamable HTTP). Each message is bounded: a server that sends
// more than maxMessageBytes in one is cut off rather than let take memory.
class McpTransport : public QObject
{
    Q_OBJECT
public:
    static constexpr qsizetype maxMessageBytes = 8 * 1024 * 1024;

    using QObject::QObject;

    // Starts the connection: opened(), or failed() with why.
    virtual void open() = 0;
    virtual void send(const QJsonObject &message) = 0;
    // Ends the connection (and the server's process, for stdio); nothing is emitted after.
    virtual void close() = 0;
    // The protocol version agreed at initialisation, which HTTP requests carry afterwards.
    virtual void setProtocolVersion(const QString &) {}
    // The last lines the server wrote on its standard error, when it has one.
    virtual QStringList lastLogLines() const { return {}; }

Q_SIGNALS:
    void opened();
    // `raw`: the message's text as the server wrote it (empty when it came in a batch).
    void received(const QJsonObject &message, const QByteArray &raw);
    // The connection is lost: the server ended, crashed, flooded or cannot be reached.
    void failed(const QString &why);
};

// Cuts a byte stream into lines, a line never longer than `limit` (then overflowed() is true
// and nothing more comes out).
class BoundedLines
{
public:
    explicit BoundedLines(qsizetype limit)
        : m_limit(limit)
    {
    }

    // The lines these bytes complete, without their "\n" (nor a "\r" before it).
    QList<QByteArray> feed(const QByteArray &bytes);
    bool overflowed() const { return m_overflowed; }

private:
    qsizetype m_limit;
    QByteArray m_partial;
    bool m_overflowed = false;
};
