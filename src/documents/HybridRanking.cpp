/*
 * Merges several rankings into one by rank alone, so scores on different scales never need
 * comparing. `merged` and `fused` grow in step, and `position` maps a passage id to its index in
 * both.
 */
#include "documents/HybridRanking.h"

#include <QHash>

#include <algorithm>
#include <numeric>

namespace HybridRanking {

QList<PassageHit> fuse(const QList<QList<PassageHit>> &rankings, int limit, int k)
{
    QList<PassageHit> merged;
    QHash<qint64, qsizetype> position;
    QList<double> fused;
    for (const QList<PassageHit> &ranking : rankings) {
        for (qsizetype rank = 0; rank < ranking.size(); ++rank) {
            const PassageHit &hit = ranking.at(rank);
            // With k = 60, third place in two lists gives 2/63, about 0.032, ahead of first place
            // in one list, 1/61, about 0.016.
            const double share = 1.0 / double(k + rank + 1);
            const auto found = position.constFind(hit.id);
            if (found != position.cend()) {
                fused[*found] += share;
                continue;
            }
            position.insert(hit.id, merged.size());
            merged << hit;
            fused << share;
        }
    }
    QList<qsizetype> order(merged.size());
    std::iota(order.begin(), order.end(), 0);
    // Indexes are sorted, not hits, so `fused` stays aligned with `merged`.
    std::stable_sort(order.begin(), order.end(), [&fused](qsizetype a, qsizetype b) { return fused[a] > fused[b]; });
    QList<PassageHit> best;
    for (qsizetype i = 0; i < order.size() && i < limit; ++i) {
        PassageHit hit = merged.at(order[i]);
        hit.score = -fused[order[i]];
        best << hit;
    }
    return best;
}

} // namespace HybridRanking
