/*
 * Estimates the memory a loaded model takes and judges it against the machine's. need() starts
 * from lowerBound() and adds the cache: the same amount to both ends when the shape is known, a
 * worst case to the high end otherwise. verdict() then judges each end on its own and answers only
 * if they agree.
 */
#include "catalogue/ModelFit.h"

#include <QtMath>

namespace ModelFit {

namespace {

// With 16 GB, a need of 11 GB is a share of 0.69 and fits, 12 GB is 0.75 and tight, 15.5 GB is
// 0.97 and too big.
std::optional<Verdict> verdictAgainst(qint64 needed, qint64 memory)
{
    if (memory <= 0)
        return std::nullopt;
    const double share = double(needed) / double(memory);
    if (share <= 0.70)
        return Verdict::Fits;
    if (share <= 0.95)
        return Verdict::Tight;
    return Verdict::TooBig;
}

// Fits < Tight < TooBig: the lesser is the better.
std::optional<Verdict> bestVerdict(qint64 needed, const Machine &machine)
{
    const std::optional<Verdict> ram = verdictAgainst(needed, machine.ramBytes);
    const std::optional<Verdict> gpu = verdictAgainst(needed, machine.gpuBytes);
    if (!ram)
        return std::nullopt;
    return gpu ? std::min(*ram, *gpu) : ram;
}

} // namespace

qint64 cacheBytes(const GgufFile::Shape &shape, int contextTokens)
{
    // 56 key/value heads with widths of 128 and 128 make 14336 elements per token; 8192 tokens at
    // 34/32 byte each take 124780544 bytes.
    return qint64(std::ceil(double(shape.cacheElementsPerToken()) * double(contextTokens) * cacheBytesPerElement));
}

std::optional<Need> lowerBound(std::optional<qint64> fileBytes)
{
    if (!fileBytes || *fileBytes <= 0)
        return std::nullopt;
    return Need{*fileBytes + overheadBytes, *fileBytes + overheadBytes};
}

std::optional<Need> need(std::optional<qint64> fileBytes, const std::optional<GgufFile::Shape> &shape,
                         std::optional<qint64> parameters, int contextTokens)
{
    std::optional<Need> base = lowerBound(fileBytes);
    if (!base)
        return std::nullopt;
    if (shape) {
        const qint64 cache = cacheBytes(*shape, contextTokens);
        return Need{base->low + cache, base->high + cache};
    }
    if (parameters && *parameters > 0) {
        // The worst case is stated for 8192 tokens and scales with the context: 7 billion
        // parameters at 4096 tokens add 3.5 GB to the high end, and the low end stays.
        const double scale = double(contextTokens) / 8192.0;
        base->high += qint64(std::ceil(double(*parameters) * worstCacheBytesPerParameter * scale));
        return base;
    }
    return std::nullopt;
}

std::optional<Verdict> verdict(const Need &need, const Machine &machine)
{
    const std::optional<Verdict> low = bestVerdict(need.low, machine);
    const std::optional<Verdict> high = bestVerdict(need.high, machine);
    // Needs of 10 to 12 GB on 16 GB of RAM alone give Fits and Tight, hence no verdict. Two
    // missing verdicts are equal too, and also give none.
    return low == high ? low : std::nullopt;
}

QString wholeGigabytes(qint64 bytes)
{
    return QStringLiteral("%1 Go").arg(qRound64(double(bytes) / 1e9));
}

QString text(Verdict verdict, const Machine &machine)
{
    switch (verdict) {
    case Verdict::Fits:
        return QStringLiteral("Adapté à cet ordinateur");
    case Verdict::Tight:
        return QStringLiteral("Juste : fermez d'autres applications");
    case Verdict::TooBig:
        break;
    }
    return QStringLiteral("Trop grand pour cet ordinateur (%1 de mémoire)").arg(wholeGigabytes(machine.ramBytes));
}

} // namespace ModelFit
