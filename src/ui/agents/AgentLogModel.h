#pragma once

#include "agents/AgentRun.h"

#include <QAbstractListModel>

// The execution log of the run shown, as rows: each new line of the run is one inserted
// row, lines dropped at the front are removed rows, and a new run or a cleared log resets
// the model. The buffer holds at most `capacity` lines, whatever the run gives it.
class AgentLogModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role { TextRole = Qt::UserRole + 1, TimeRole, IdRole };

    explicit AgentLogModel(int capacity = 2000, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Brings the rows in line with the run's log (none: no rows).
    void sync(const std::optional<AgentRun> &run);
    QStringList texts() const;
    // "HH:mm:ss", local time.
    static QString timeText(const QDateTime &date);

private:
    void reset(const QList<AgentRunEntry> &entries);

    int m_capacity;
    QUuid m_runID;
    QList<AgentRunEntry> m_entries;
};
