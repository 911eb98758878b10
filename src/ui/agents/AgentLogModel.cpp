/*
 * Keeps a capped copy of a run's log as list rows and turns each new state of that log into small
 * row changes. sync() matches old and new lines by id: if the difference is a block dropped near
 * the front plus lines added at the end, it removes and inserts just those rows, otherwise it
 * hands over to reset(). Unfolded lines are remembered by id rather than by row, so they stay
 * unfolded when rows shift.
 */
#include "ui/agents/AgentLogModel.h"

#include <algorithm>

// A capacity of zero or less becomes 1, so sync() can keep at least the newest line.
AgentLogModel::AgentLogModel(int capacity, QObject *parent)
    : QAbstractListModel(parent)
    , m_capacity(std::max(1, capacity))
{
}

int AgentLogModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant AgentLogModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const AgentRunEntry &entry = m_entries.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case TextRole:
        return entry.text;
    case TimeRole:
        return timeText(entry.date);
    case IdRole:
        return entry.id;
    case DetailRole:
        return entry.detail;
    case ExpandedRole:
        return m_expanded.contains(entry.id);
    default:
        return {};
    }
}

QHash<int, QByteArray> AgentLogModel::roleNames() const
{
    return {{TextRole, "text"}, {TimeRole, "time"}, {IdRole, "id"}, {DetailRole, "detail"}, {ExpandedRole, "expanded"}};
}

QString AgentLogModel::timeText(const QDateTime &date)
{
    return date.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QStringList AgentLogModel::texts() const
{
    QStringList result;
    for (const AgentRunEntry &entry : m_entries)
        result << entry.text;
    return result;
}

QString AgentLogModel::plainText() const
{
    return agentLogText(m_entries);
}

QString AgentLogModel::plainText(const QModelIndexList &rows) const
{
    // A selection may come in click order and name a row twice: rows 5, 2, 5 become 2, 5, so the
    // text follows the log. Sorting comes first because std::unique drops only neighbouring
    // duplicates.
    QList<int> order;
    for (const QModelIndex &index : rows) {
        if (index.isValid() && index.row() < m_entries.size())
            order << index.row();
    }
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    QList<AgentRunEntry> chosen;
    for (int row : order)
        chosen << m_entries.at(row);
    return agentLogText(chosen);
}

void AgentLogModel::toggleExpanded(const QModelIndex &index)
{
    if (!index.isValid() || index.row() >= m_entries.size() || m_entries.at(index.row()).detail.isEmpty())
        return;
    const QUuid id = m_entries.at(index.row()).id;
    // remove() returns false when the id was not in the set, which means the line was folded and
    // must now be added.
    if (!m_expanded.remove(id))
        m_expanded.insert(id);
    Q_EMIT dataChanged(index, index, {ExpandedRole});
}

void AgentLogModel::sync(const std::optional<AgentRun> &run)
{
    // Keeps the newest lines: with 2300 entries and a capacity of 2000, the copy starts at entry
    // 300.
    const QList<AgentRunEntry> entries = run ? run->entries.mid(std::max<qsizetype>(0, run->entries.size() - m_capacity))
                                             : QList<AgentRunEntry>();
    const QUuid runID = run ? run->id : QUuid();
    // Another run, or an empty side, leaves nothing to match. Past this block both lists hold at
    // least one line, which last() below needs. Empty to empty sends no signal.
    if (runID != m_runID || m_entries.isEmpty() || entries.isEmpty()) {
        m_runID = runID;
        if (!(m_entries.isEmpty() && entries.isEmpty()))
            reset(entries);
        return;
    }

    // The usual change: lines added at the end, and maybe some dropped at the front (after a
    // first line kept in place, such as the note of a trimmed log).
    const QUuid last = m_entries.last().id;
    // Finds where the last row shown now sits in the new list, from the end because it is usually
    // near there. Rows N a b c against N b c d give k = 2, head = 1 and dropped = 1: row 1 goes,
    // then d is added.
    qsizetype k = entries.size() - 1;
    while (k >= 0 && entries.at(k).id != last)
        --k;
    if (k < 0) {
        reset(entries);
        return;
    }
    qsizetype head = 0;
    while (head < m_entries.size() && head <= k && m_entries.at(head).id == entries.at(head).id)
        ++head;
    // Negative when the new list has more lines before the shared one than there are rows, which
    // an append cannot explain.
    const qsizetype dropped = m_entries.size() - 1 - k;
    if (dropped < 0) {
        reset(entries);
        return;
    }
    // Checks that what follows the dropped block lines up one for one before a signal is sent; a
    // mismatch after a partial removal would be too late.
    for (qsizetype i = head; i <= k; ++i) {
        if (i + dropped >= m_entries.size() || m_entries.at(i + dropped).id != entries.at(i).id) {
            reset(entries);
            return;
        }
    }
    if (dropped > 0) {
        beginRemoveRows({}, int(head), int(head + dropped - 1));
        m_entries.remove(head, dropped);
        endRemoveRows();
    }
    // The rows now number k + 1, so this insertion starts right after them. Removing first is what
    // makes these indexes correct.
    if (k + 1 < entries.size()) {
        beginInsertRows({}, int(m_entries.size()), int(entries.size() - 1));
        m_entries.append(entries.mid(k + 1));
        endInsertRows();
    }
}

void AgentLogModel::reset(const QList<AgentRunEntry> &entries)
{
    beginResetModel();
    m_entries = entries;
    // Lines that stay keep their unfolded state; gone lines forget it.
    QSet<QUuid> kept;
    for (const AgentRunEntry &entry : m_entries) {
        if (m_expanded.contains(entry.id))
            kept.insert(entry.id);
    }
    m_expanded = kept;
    endResetModel();
}
