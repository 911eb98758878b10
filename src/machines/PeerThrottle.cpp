/*
 * Turns a peer's failure count and last failure time into a wait that shrinks as the clock
 * advances. No state is kept here: failed returns a new record for the caller to store, and prune
 * edits the caller's table in place. One expiry test serves all three functions.
 */
#include "machines/PeerThrottle.h"

#include <algorithm>

namespace PeerThrottle {

namespace {

bool forgotten(const PeerRecord &record, qint64 now)
{
    return now - record.lastFailure >= std::chrono::milliseconds(forgetAfter).count();
}

} // namespace

std::chrono::milliseconds waitBefore(const PeerRecord &record, qint64 now)
{
    if (record.failures <= freeFailures || forgotten(record, now))
        return std::chrono::milliseconds(0);
    // 100 ms, 200 ms, 400 ms… from the first failure past the free ones; the shift is bounded
    // before it could overflow.
    const int doublings = std::min(record.failures - freeFailures - 1, 16);
    // Five failures give 100 ms, six 200 ms and ten 3200 ms; eleven would give 6400 ms and are
    // held to 5000.
    const std::chrono::milliseconds wait = std::min<std::chrono::milliseconds>(firstWait * (qint64(1) << doublings), longestWait);
    const qint64 left = record.lastFailure + wait.count() - now;
    return std::chrono::milliseconds(std::max<qint64>(left, 0));
}

PeerRecord failed(PeerRecord record, qint64 now)
{
    if (forgotten(record, now))
        record = {};
    return {record.failures + 1, now};
}

void prune(QHash<QString, PeerRecord> &records, qint64 now)
{
    records.removeIf([now](const QHash<QString, PeerRecord>::iterator it) { return forgotten(it.value(), now); });
    if (records.size() <= keptRecords)
        return;
    QList<qint64> times;
    times.reserve(records.size());
    for (const PeerRecord &record : std::as_const(records))
        times << record.lastFailure;
    // With 5000 records the cut is index 904, the oldest time to keep; nth_element places it
    // without sorting the rest.
    const auto cut = times.begin() + (records.size() - keptRecords);
    std::nth_element(times.begin(), cut, times.end());
    const qint64 oldestKept = *cut;
    records.removeIf([oldestKept](const QHash<QString, PeerRecord>::iterator it) { return it.value().lastFailure < oldestKept; });
}

} // namespace PeerThrottle
