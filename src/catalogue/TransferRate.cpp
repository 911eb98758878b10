/*
 * Estimates a download's speed and time left from a sliding list of samples. add() and hold() feed
 * the list, bytesPerSecond() divides the bytes gained between its oldest and newest samples by the
 * time between them, and text() formats the result. Times must come from one clock that does not
 * go back.
 */
#include "catalogue/TransferRate.h"

#include "core/FileFormat.h"

#include <cmath>

void TransferRate::add(qint64 nowMs, qint64 received, qint64 total)
{
    // A restart from zero (the server ignored the range) is a new transfer.
    if (!m_samples.isEmpty() && received < m_samples.last().bytes)
        m_samples.clear();
    m_samples.append({nowMs, received});
    m_total = total;
    // Two samples always stay, so reports further apart than the window still give a speed.
    while (m_samples.size() > 2 && nowMs - m_samples.first().at > windowMs)
        m_samples.removeFirst();
}

void TransferRate::hold(qint64 nowMs)
{
    if (!m_samples.isEmpty() && nowMs > m_samples.last().at)
        add(nowMs, m_samples.last().bytes, m_total);
}

std::optional<double> TransferRate::bytesPerSecond() const
{
    if (m_samples.size() < 2)
        return std::nullopt;
    const Sample &first = m_samples.first();
    const Sample &last = m_samples.last();
    const qint64 span = last.at - first.at;
    if (span < settleMs)
        return std::nullopt;
    return double(last.bytes - first.bytes) * 1000.0 / double(span);
}

QString TransferRate::text() const
{
    const std::optional<double> rate = bytesPerSecond();
    if (!rate)
        return {};
    QString text = FileFormat::bytes(qint64(std::llround(*rate))) + QStringLiteral("/s");
    const qint64 left = m_total - m_samples.last().bytes;
    // Below one byte per second the time left would be meaningless or a division by zero.
    if (m_total > 0 && left >= 0 && *rate >= 1.0)
        text += QStringLiteral(" · ") + duration(qint64(std::ceil(double(left) / *rate)));
    return text;
}

QString TransferRate::duration(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    // Rounds up before choosing the unit: 61 s gives "2 min" and 3541 s gives "1 h 00".
    const qint64 minutes = (seconds + 59) / 60;
    if (minutes < 60)
        return QStringLiteral("%1 min").arg(minutes);
    return QStringLiteral("%1 h %2").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}
