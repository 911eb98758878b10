#pragma once

#include <QHash>
#include <QString>

#include <chrono>

// What the sharing side remembers of each peer address that failed its handshake (a wrong
// code): the more failures, the longer that address waits before its next handshake starts.
// A wait, never a hard block: the rightful computer behind the same address (a NAT, the same
// host) gets in a few seconds later at worst. Times are milliseconds of a monotonic clock.
struct PeerRecord
{
    int failures = 0;
    qint64 lastFailure = 0;

    friend bool operator==(const PeerRecord &, const PeerRecord &) = default;
};

namespace PeerThrottle {

// Failures that cost no wait: a user mistyping the code a few times.
inline constexpr int freeFailures = 4;
// The wait doubles from this with each failure past the free ones…
inline constexpr std::chrono::milliseconds firstWait{100};
// …up to this, short enough for the rightful computer's own attempt to get through.
inline constexpr std::chrono::milliseconds longestWait{5000};
// An address that fails no more for this long starts afresh.
inline constexpr std::chrono::minutes forgetAfter{10};
// Records kept at most: an attacker with many addresses cannot grow the table without end.
inline constexpr qsizetype keptRecords = 4096;

// How long a new handshake from an address with `record` waits at `now`.
std::chrono::milliseconds waitBefore(const PeerRecord &record, qint64 now);
// The record after one more failure at `now` (an old one is forgotten first).
PeerRecord failed(PeerRecord record, qint64 now);
// Drops the records forgotten at `now`, then the oldest beyond `keptRecords`.
void prune(QHash<QString, PeerRecord> &records, qint64 now);

} // namespace PeerThrottle
