#pragma once

#include "agents/AgentRun.h"

#include <QAbstractListModel>
#include <QSet>

// The execution log of the run shown, as rows: each new line of the run is one inserted
// row, lines dropped at the front are removed rows, and a new run or a cleared log resets
// the model. The buffer holds at most `capacity` lines, whatever the run gives it.
class AgentLogModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role { TextRole = Qt::UserRole + 1, TimeRole, IdRole, DetailRole, ExpandedRole };

    explicit AgentLogModel(int capacity = 2000, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Brings the rows in line with the run's log (none: no rows).
    void sync(const std::optional<AgentRun> &run);
    QStringList texts() const;
    const QList<AgentRunEntry> &entries() const { return m_entries; }
    // The whole log, or the given rows, as plain text with each detail under its line.
    QString plainText() const;
    QString plainText(const QModelIndexList &rows) const;

    // A line with a detail unfolds it, or folds it back.
    void toggleExpanded(const QModelIndex &index);
    // "HH:mm:ss", local time.
    static QString timeText(const QDateTime &date);

private:
    void reset(const QList<AgentRunEntry> &entries);

    int m_capacity;
    QUuid m_runID;
    QList<AgentRunEntry> m_entries;
    QSet<QUuid> m_expanded;
};
