#pragma once

#include <QList>
#include <QString>

#include <optional>

// Speed and time left of a running download, as "12,4 Mo/s · 3 min": bytes over the last
// few seconds, so a stall shows within moments and one burst does not make a forecast.
class TransferRate
{
public:
    static constexpr qint64 windowMs = 5000;
    static constexpr qint64 settleMs = 1000; // no figure before this much has been seen

    // Bytes in hand at `nowMs` (any monotonic clock), out of `total` (-1: unknown).
    void add(qint64 nowMs, qint64 received, qint64 total);
    // Nothing new by `nowMs`: the speed decays while no byte comes, and the first figure
    // after the link comes back is not spread over the gap.
    void hold(qint64 nowMs);
    // Bytes per second over the window; no value until it has settled.
    std::optional<double> bytesPerSecond() const;
    // "12,4 Mo/s · 3 min"; only the speed when the size is unknown; empty until settled.
    QString text() const;

    // "45 s", "3 min" (rounded up), "1 h 05".
    static QString duration(qint64 seconds);

private:
    struct Sample
    {
        qint64 at;
        qint64 bytes;
    };
    QList<Sample> m_samples;
    qint64 m_total = -1;
};
