#pragma once

#include "catalogue/LocalModel.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// What Nimbrel checks of a GGUF file before it takes it into the library, and the record a
// file on the disk becomes.
namespace GgufFile {

// The bytes read for the check: magic, version, tensor count and metadata count.
inline constexpr int headerSize = 24;

// Why these first bytes are not a GGUF file llama.cpp reads, in French; no value when
// they are one (magic "GGUF", version 2 or 3, counts present).
std::optional<QString> headerProblem(QByteArrayView head);
// "modele-00001-of-00003.gguf": one part of a model cut into several files.
bool isSplitPart(const QString &fileName);
// The quantisation named in a file name ("Q4_K_M", "IQ3_XS", "F16"), "gguf" when none is.
QString quantFromFileName(const QString &fileName);
// The entry of a file imported from the disk: author "local", id "local/<name>".
LocalModel importedRecord(const QString &fileName, qint64 size);

} // namespace GgufFile

namespace GgufFile {

// What the memory of a model's context depends on, read from its metadata.
struct Shape
{
    quint32 layers = 0;      // <arch>.block_count
    quint32 heads = 0;       // <arch>.attention.head_count
    quint32 embedding = 0;   // <arch>.embedding_length
    // Key/value heads summed over the layers (<arch>.attention.head_count_kv, one number for
    // every layer or one per layer; head_count when the file does not say).
    quint64 kvHeadsAllLayers = 0;
    // Per-head widths of keys and values (<arch>.attention.key_length / value_length);
    // embedding / heads when the file does not say.
    quint32 keyLength = 0;
    quint32 valueLength = 0;

    // Elements of the key/value cache for one token of context, over all layers.
    quint64 cacheElementsPerToken() const { return kvHeadsAllLayers * (keyLength + valueLength); }
    friend bool operator==(const Shape &, const Shape &) = default;
};

// The shape from the first bytes of a GGUF file (version 2 or 3). No value when they are not
// GGUF, or end before the keys that matter; arrays are stepped over, never kept.
std::optional<Shape> shapeFromHeader(QByteArrayView head);

} // namespace GgufFile

namespace GgufFile {

// What kind of network a GGUF file holds: general.architecture, and whether it names a pooling of
// its outputs (<arch>.pooling_type, which embedding models carry).
struct Architecture
{
    QByteArray name;
    bool pooling = false;
    friend bool operator==(const Architecture &, const Architecture &) = default;
};

// From the first bytes of a GGUF file; no value when they are not GGUF or name no architecture.
// The model's keys come before the tokenizer's, where the reading stops.
std::optional<Architecture> architectureFromHeader(QByteArrayView head);

} // namespace GgufFile
