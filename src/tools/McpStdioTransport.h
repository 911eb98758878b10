#pragma once

#include "tools/McpConfig.h"
#include "tools/McpTransport.h"

#include <QPointer>

class KeptProcess;
class QSocketNotifier;

// An MCP server as a child process speaking newline-delimited JSON-RPC on its standard input
// and output. It runs below nimbrel-keeper, as the agents' commands do: whatever it starts ends
// with it, and with Nimbrel. Its standard error goes to a log file of its own, capped, whose
// last lines say why it failed.
class McpStdioTransport : public McpTransport
{
    Q_OBJECT
public:
    // The log keeps at most this much; past it, the older half goes.
    static constexpr qint64 maxLogBytes = 512 * 1024;

    McpStdioTransport(McpServerConfig server, QString logPath, QObject *parent = nullptr);
    ~McpStdioTransport() override;

    void open() override;
    void send(const QJsonObject &message) override;
    void close() override;
    QStringList lastLogLines() const override { return m_lastLines; }

    // The server's process (its keeper's), none when it is not running.
    std::optional<qint64> processId() const;

private:
    void readOutput();
    void readErrors();
    void writePending();
    void fail(const QString &why);

    McpServerConfig m_server;
    QString m_logPath;
    QPointer<KeptProcess> m_process;
    int m_input = -1; // the write end of the server's standard input
    QSocketNotifier *m_writable = nullptr;
    QByteArray m_pending;
    BoundedLines m_lines{maxMessageBytes};
    QByteArray m_errorPartial;
    QStringList m_lastLines;
    bool m_closing = false;
};
