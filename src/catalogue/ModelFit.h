#pragma once

#include "catalogue/GgufFile.h"

#include <QString>

#include <optional>

// Whether a model runs on this computer: the memory it takes once loaded, against the
// memory there is. Pure functions; the store shows their verdict on each choice.
namespace ModelFit {

// The engine keeps its key/value cache in q8_0: 34 bytes for each block of 32 values.
inline constexpr double cacheBytesPerElement = 34.0 / 32.0;
// The server itself and its compute buffers, beside the weights and the cache.
inline constexpr qint64 overheadBytes = 512LL * 1024 * 1024;
// When a model's shape is unknown, its cache is bounded by its parameter count: no model of
// a billion parameters or more keeps more than a byte per parameter for 8 192 tokens in q8_0
// (the widest, older multi-head ones, reach about half of that).
inline constexpr double worstCacheBytesPerParameter = 1.0;

// Memory a model needs, as a range: exact (low == high) when its shape is known, bounded by
// its parameter count otherwise.
struct Need
{
    qint64 low = 0;
    qint64 high = 0;
    friend bool operator==(const Need &, const Need &) = default;
};

qint64 cacheBytes(const GgufFile::Shape &shape, int contextTokens);
// No value without the file size, or without both the shape and the parameter count (then
// only the weights' part is certain: see `lowerBound`).
std::optional<Need> need(std::optional<qint64> fileBytes, const std::optional<GgufFile::Shape> &shape,
                         std::optional<qint64> parameters, int contextTokens);
// Weights and overhead alone: enough to tell that a model is too big.
std::optional<Need> lowerBound(std::optional<qint64> fileBytes);

struct Machine
{
    qint64 ramBytes = 0;
    // Memory of the graphics card the engine reported, 0 when none: a model may live there
    // instead of in the RAM.
    qint64 gpuBytes = 0;
};

enum class Verdict { Fits, Tight, TooBig };

// Fits up to 70 % of a memory, Tight up to 95 %, else TooBig; the better of the RAM and the
// graphics card. A range gives a verdict only when both of its ends agree. No value when the
// RAM is unknown.
std::optional<Verdict> verdict(const Need &need, const Machine &machine);
// "Adapté à cet ordinateur", "Juste : fermez d'autres applications",
// "Trop grand pour cet ordinateur (16 Go de mémoire)".
QString text(Verdict verdict, const Machine &machine);
// Whole decimal gigabytes: "16 Go".
QString wholeGigabytes(qint64 bytes);

} // namespace ModelFit
