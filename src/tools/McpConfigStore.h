#pragma once

#include "core/RecordFile.h"
#include "tools/McpConfig.h"

#include <QObject>

// The MCP servers the user added, kept in mcp.json in the data directory (0600: headers and
// environments may hold tokens). Read once at start; rewritten whole after each change. A file
// that cannot be read is set aside as mcp.json.unreadable, and notice() says so.
class McpConfigStore : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)

public:
    explicit McpConfigStore(QObject *parent = nullptr);

    const QList<McpServerConfig> &servers() const { return m_servers; }
    std::optional<McpServerConfig> server(const QString &name) const;
    // Adds `server`, or replaces the one of the same name.
    void put(const McpServerConfig &server);
    void remove(const QString &name);
    void setDisabled(const QString &name, bool disabled);

    // Why some or all of mcp.json was not read; empty when it all was.
    QString notice() const { return m_notice; }
    void clearNotice();

Q_SIGNALS:
    void serversChanged();
    void noticeChanged();

private:
    void save();

    RecordFile::Document m_file;
    QList<McpServerConfig> m_servers;
    QString m_notice;
};
