/*
 * Turns API request records into two-line French summaries and serves them to Qt views as a flat
 * list, newest at row 0. Views reach an entry through data(), which builds the summary anew at
 * each call. summary() inserts application, endpoint and model as they stand, so text from a
 * client has to pass through shown() before it is put in an entry.
 */
#include "api/ApiRequestLog.h"

#include <QLocale>

namespace {

bool hidden(char32_t c)
{
    // Controls, and the marks that reorder or hide text.
    return c < 0x20 || (c >= 0x7f && c < 0xa0) || (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e)
           || (c >= 0x2060 && c <= 0x2069) || c == 0xfeff || c == 0x061c;
}

} // namespace

QString ApiLogEntry::shown(const QString &text, int length)
{
    QString result;
    const QList<uint> codes = text.toUcs4();
    // Walking code points rather than UTF-16 units keeps a surrogate pair whole. The length test
    // comes before each one is added, so with a length of 3, "abcd" gives "abc…" while "abc" stays
    // as it is.
    for (const uint code : codes) {
        if (result.size() >= length) {
            result += QStringLiteral("…");
            break;
        }
        result += hidden(code) ? QStringLiteral("\uFFFD") : QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1);
    }
    return result;
}

QString ApiLogEntry::summary() const
{
    // What happened on the first line, who asked and for which model on the second: the
    // window is narrower than both together.
    const QLocale french(QLocale::French, QLocale::France);
    QStringList what{time.toLocalTime().toString(QStringLiteral("HH:mm:ss")), endpoint, QString::number(status)};
    // One known count is enough for this part: 12 and -1 give "12 → ? jetons".
    if (promptTokens >= 0 || answerTokens >= 0) {
        what << QStringLiteral("%1 → %2 jetons")
                    .arg(promptTokens >= 0 ? french.toString(promptTokens) : QStringLiteral("?"),
                         answerTokens >= 0 ? french.toString(answerTokens) : QStringLiteral("?"));
    }
    what << (durationMs < 1000 ? QStringLiteral("%1 ms").arg(durationMs)
                               : QStringLiteral("%1 s").arg(french.toString(durationMs / 1000.0, 'f', 1)));
    if (tokensPerSecond > 0)
        what << QStringLiteral("%1 jetons/s").arg(french.toString(tokensPerSecond, 'f', 1));
    QStringList who{application.isEmpty() ? QStringLiteral("application inconnue") : application};
    if (!model.isEmpty())
        who << model;
    return what.join(QStringLiteral(" · ")) + QLatin1Char('\n') + who.join(QStringLiteral(" · "));
}

void ApiRequestLog::append(const ApiLogEntry &entry)
{
    beginInsertRows({}, 0, 0);
    m_entries.prepend(entry);
    endInsertRows();
    // The new row is announced before the oldest goes, so a full list briefly holds 501 entries,
    // and row 500 is then removed under its own notice.
    if (m_entries.size() > capacity) {
        beginRemoveRows({}, capacity, m_entries.size() - 1);
        m_entries.resize(capacity);
        endRemoveRows();
    }
}

void ApiRequestLog::clear()
{
    beginResetModel();
    m_entries.clear();
    endResetModel();
}

int ApiRequestLog::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant ApiRequestLog::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const ApiLogEntry &entry = m_entries.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case SummaryRole:
        return entry.summary();
    case StatusRole:
        return entry.status;
    default:
        return {};
    }
}
