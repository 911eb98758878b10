#pragma once

#include "documents/PassageIndex.h"

#include <QList>

// Merging the full-text and the vector rankings of a question.
namespace HybridRanking {

// How far down each list goes before the fusion.
inline constexpr int candidates = 40;

// Reciprocal rank fusion: a passage scores the sum of 1 / (k + rank) over the lists that hold it
// (rank from 1), and the best `limit` come first. Ties keep the order of first appearance, the
// first list before the second. Each hit keeps the fields of its first appearance, its score
// becoming minus the fused one (lower is better, as the index's scores).
QList<PassageHit> fuse(const QList<QList<PassageHit>> &rankings, int limit, int k = 60);

} // namespace HybridRanking
