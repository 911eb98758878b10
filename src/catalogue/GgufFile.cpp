/*
 * Judges from a GGUF file's first bytes whether it is supported and what model it holds, and
 * derives labels from its name. headerProblem comes first: both metadata readers give up when it
 * reports a problem, then walk the key/value pairs with a GgufReader, whose position is the one
 * state their helpers share. Values nobody wants must still be stepped over exactly, since a
 * pair's start is known only from the end of the one before. The bytes may stop in the middle of
 * the metadata, so a failed read ends the walk and what was gathered so far decides the answer.
 */
#include "catalogue/GgufFile.h"

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QtEndian>

#include <algorithm>
#include <limits>

namespace GgufFile {

std::optional<QString> headerProblem(QByteArrayView head)
{
    // The magic is tested before the full header length, so a short file of another kind is called
    // "not GGUF" rather than truncated. The size test must stay first: first(4) needs four bytes.
    if (head.size() < 4 || head.first(4) != QByteArrayView("GGUF"))
        return QStringLiteral("ce n'est pas un fichier GGUF");
    if (head.size() < headerSize)
        return QStringLiteral("le fichier est tronqué");
    const quint32 version = qFromLittleEndian<quint32>(head.data() + 4);
    // The readers below take 64-bit counts and string lengths, which version 1 does not use. A
    // byte-swapped version fails here too: 3 stored big-endian reads as 50331648.
    if (version < 2 || version > 3)
        return QStringLiteral("version GGUF %1 non prise en charge").arg(version);
    return std::nullopt;
}

bool isSplitPart(const QString &fileName)
{
    // Both numbers need exactly five digits: "model-00001-of-00003.gguf" matches,
    // "model-1-of-3.gguf" does not.
    static const QRegularExpression part(QStringLiteral("-\\d{5}-of-\\d{5}\\.gguf$"),
                                         QRegularExpression::CaseInsensitiveOption);
    return part.match(fileName).hasMatch();
}

QString quantFromFileName(const QString &fileName)
{
    // The closing separator is a lookahead, left unconsumed so that it can also open the next
    // match.
    static const QRegularExpression quant(
        QStringLiteral("(?:^|[-_.])((?:I?Q\\d(?:_[A-Z0-9]+)*)|BF16|F16|F32|FP16|FP32)(?=[-_.]|$)"),
        QRegularExpression::CaseInsensitiveOption);
    const QString base = QFileInfo(fileName).completeBaseName();
    // The last match wins, as the quantization usually ends the name: "Qwen3-8B-Q4_K_M.gguf" gives
    // "Q4_K_M". "Qwen3" is no candidate, because a digit must follow the Q directly.
    QString found;
    for (auto it = quant.globalMatch(base); it.hasNext();)
        found = it.next().captured(1);
    // "fp16" is how some repositories write F16.
    return found.isEmpty() ? QStringLiteral("gguf") : found.toUpper().replace(QStringLiteral("FP"), QStringLiteral("F"));
}

LocalModel importedRecord(const QString &fileName, qint64 size)
{
    // Only the last suffix is dropped, so dots inside a name survive: "a-2.5-Q8_0.gguf" becomes
    // "a-2.5-Q8_0". The id is built from this name alone, so files sharing it share an id.
    const QString name = QFileInfo(fileName).completeBaseName();
    return LocalModel{QStringLiteral("local/") + name, name, QStringLiteral("local"), fileName, size,
                      quantFromFileName(fileName), QDateTime::currentDateTimeUtc()};
}

namespace {

// Little-endian reads over the bytes in hand; every read fails once they run out.
class GgufReader
{
public:
    explicit GgufReader(QByteArrayView bytes) : m_bytes(bytes) {}

    template<typename T>
    bool read(T *out)
    {
        // m_at never passes the end, so comparing with what remains cannot overflow, whereas
        // adding a width or a length from the file to m_at could.
        if (m_bytes.size() - m_at < qsizetype(sizeof(T)))
            return false;
        *out = qFromLittleEndian<T>(m_bytes.data() + m_at);
        m_at += sizeof(T);
        return true;
    }
    bool skip(quint64 count)
    {
        // Compared unsigned, before the cast: a huge count is refused here instead of turning
        // negative as a qsizetype.
        if (quint64(m_bytes.size() - m_at) < count)
            return false;
        m_at += qsizetype(count);
        return true;
    }
    // The view points into the caller's buffer, so whatever must outlive it is copied with
    // toByteArray. When the text is cut short its length has already been consumed, so the reader
    // cannot be used to try again.
    bool string(QByteArrayView *out)
    {
        quint64 length = 0;
        if (!read(&length) || quint64(m_bytes.size() - m_at) < length)
            return false;
        *out = m_bytes.sliced(m_at, qsizetype(length));
        m_at += qsizetype(length);
        return true;
    }

private:
    QByteArrayView m_bytes;
    qsizetype m_at = 0;
};

// GGUF value types.
namespace GgufType {
// The order is the format's numbering, from U8 = 0 through String = 8 and Array = 9 to F64 = 12;
// moving an entry would misread files.
enum : quint32 { U8, I8, U16, I16, U32, I32, F32, Bool, String, Array, U64, I64, F64 };
}

int ggufFixedWidth(quint32 type)
{
    switch (type) {
    case GgufType::U8: case GgufType::I8: case GgufType::Bool: return 1;
    case GgufType::U16: case GgufType::I16: return 2;
    case GgufType::U32: case GgufType::I32: case GgufType::F32: return 4;
    case GgufType::U64: case GgufType::I64: case GgufType::F64: return 8;
    // Zero stands for "no fixed width": strings, arrays and unknown types. Callers test for it
    // before multiplying or dividing.
    default: return 0;
    }
}

// An integer value of any width, as unsigned; false for other types or negative numbers.
bool ggufInteger(GgufReader &reader, quint32 type, quint64 *out)
{
    switch (type) {
    case GgufType::U8: { quint8 v; if (!reader.read(&v)) return false; *out = v; return true; }
    case GgufType::U16: { quint16 v; if (!reader.read(&v)) return false; *out = v; return true; }
    case GgufType::U32: { quint32 v; if (!reader.read(&v)) return false; *out = v; return true; }
    case GgufType::U64: { quint64 v; if (!reader.read(&v)) return false; *out = v; return true; }
    // A negative number is refused because the cast would make it enormous: -1 would become
    // 18446744073709551615.
    case GgufType::I8: { qint8 v; if (!reader.read(&v) || v < 0) return false; *out = quint64(v); return true; }
    case GgufType::I16: { qint16 v; if (!reader.read(&v) || v < 0) return false; *out = quint64(v); return true; }
    case GgufType::I32: { qint32 v; if (!reader.read(&v) || v < 0) return false; *out = quint64(v); return true; }
    case GgufType::I64: { qint64 v; if (!reader.read(&v) || v < 0) return false; *out = quint64(v); return true; }
    default: return false;
    }
}

// Moves past one value without keeping it. False means that the bytes ran out or the type is not
// handled; the position of the next key is then unknown and the caller has to stop.
bool skipGgufValue(GgufReader &reader, quint32 type)
{
    if (const int width = ggufFixedWidth(type))
        return reader.skip(quint64(width));
    if (type == GgufType::String) {
        QByteArrayView ignored;
        return reader.string(&ignored);
    }
    if (type != GgufType::Array)
        return false;
    quint32 elementType = 0;
    quint64 count = 0;
    // Arrays hold numbers or strings; an array of arrays is no file llama.cpp writes.
    if (!reader.read(&elementType) || !reader.read(&count) || elementType == GgufType::Array)
        return false;
    // Numbers are skipped in one step. The division guards the product: 2^61 elements of 8 bytes
    // would wrap to 0 and appear to fit, but the largest count let through is 2^61 - 1.
    if (const int width = ggufFixedWidth(elementType))
        return count <= std::numeric_limits<quint64>::max() / quint64(width) && reader.skip(count * quint64(width));
    // Strings carry their own lengths, so they are walked one by one. An unknown element type
    // fails at its first element. Recursion stops one level down, since nested arrays were refused
    // above.
    for (quint64 i = 0; i < count; ++i) {
        if (!skipGgufValue(reader, elementType))
            return false;
    }
    return true;
}

} // namespace

std::optional<Shape> shapeFromHeader(QByteArrayView head)
{
    if (headerProblem(head))
        return std::nullopt;
    GgufReader reader(head);
    quint32 magic = 0, version = 0;
    quint64 tensors = 0, keys = 0;
    // Magic and version were already checked; they are read again, with the tensor count, to bring
    // the reader to the first key.
    if (!reader.read(&magic) || !reader.read(&version) || !reader.read(&tensors) || !reader.read(&keys))
        return std::nullopt;

    // Every key that ends in a wanted name is kept, whatever its prefix: the architecture
    // usually comes first, but nothing requires it.
    static const QList<QByteArrayView> wanted{".block_count", ".attention.head_count", ".attention.head_count_kv",
                                              ".embedding_length", ".attention.key_length", ".attention.value_length"};
    QHash<QByteArray, quint64> numbers;
    QHash<QByteArray, quint64> kvLayers; // head_count_kv given per layer: how many layers listed
    QByteArray architecture;
    // Read to the end of the metadata, or to the tokenizer's keys, which follow the model's.
    bool throughModelKeys = false;
    // Declared outside the loop so that, afterwards, equality with keys tells a complete walk from
    // one that broke off.
    quint64 read = 0;
    for (; read < keys; ++read) {
        QByteArrayView key;
        quint32 type = 0;
        if (!reader.string(&key) || !reader.read(&type))
            break;
        // Stopping here spares the walk through the token lists. Without an architecture name it
        // goes on, since the name may still follow.
        if (key.startsWith("tokenizer.") && !architecture.isEmpty()) {
            throughModelKeys = true;
            break;
        }
        if (key == "general.architecture" && type == GgufType::String) {
            QByteArrayView name;
            if (!reader.string(&name))
                break;
            architecture = name.toByteArray();
            continue;
        }
        const bool isWanted = std::any_of(wanted.cbegin(), wanted.cend(), [key](QByteArrayView end) { return key.endsWith(end); });
        if (isWanted && type == GgufType::Array && key.endsWith(".attention.head_count_kv")) {
            // One count per layer (models that mix attention widths): their sum is what counts.
            quint32 elementType = 0;
            quint64 count = 0, sum = 0, value = 0;
            bool whole = reader.read(&elementType) && reader.read(&count);
            // A count larger than the data costs little: the loop ends at the first element that
            // cannot be read. With layers of 8, 8, 4 and 4 heads the sum is 24.
            for (quint64 n = 0; whole && n < count; ++n) {
                whole = ggufInteger(reader, elementType, &value);
                sum += value;
            }
            if (!whole)
                break;
            numbers.insert(key.toByteArray(), sum);
            kvLayers.insert(key.toByteArray(), count);
            continue;
        }
        quint64 value = 0;
        // A wanted key holding a float, a bool, a string or another array falls through to the
        // skip below and counts as absent.
        if (isWanted && ggufFixedWidth(type) && type != GgufType::F32 && type != GgufType::F64 && type != GgufType::Bool) {
            if (!ggufInteger(reader, type, &value))
                break;
            numbers.insert(key.toByteArray(), value);
            continue;
        }
        if (!skipGgufValue(reader, type))
            break;
    }
    if (read == keys)
        throughModelKeys = true;
    if (architecture.isEmpty())
        return std::nullopt;

    // The prefix is applied here, once the architecture is known: "llama" looks up
    // "llama.block_count", and a like-named key under another prefix is ignored.
    const auto number = [&](const char *name) -> std::optional<quint64> {
        const QByteArray key = architecture + name;
        return numbers.contains(key) ? std::optional<quint64>(numbers.value(key)) : std::nullopt;
    };
    const std::optional<quint64> layers = number(".block_count"), heads = number(".attention.head_count"),
                                 embedding = number(".embedding_length"), kv = number(".attention.head_count_kv"),
                                 keyLength = number(".attention.key_length"), valueLength = number(".attention.value_length");
    // These three have no default. Refusing zero heads also protects the division below.
    if (!layers || !heads || !embedding || *layers == 0 || *heads == 0 || *embedding == 0)
        return std::nullopt;
    // A key not met yet may still come: only its absence from the whole model section
    // lets the usual default stand in.
    if (!throughModelKeys && (!kv || !keyLength || !valueLength))
        return std::nullopt;
    // The usual width when the file gives none: an embedding of 4096 over 32 heads makes 128.
    const quint64 headWidth = *embedding / *heads;
    const quint64 limit = std::numeric_limits<quint32>::max();
    // Checked before the casts to quint32, which would otherwise silently drop the high bits.
    if (*layers > limit || *heads > limit || *embedding > limit || keyLength.value_or(0) > limit || valueLength.value_or(0) > limit)
        return std::nullopt;
    Shape shape;
    shape.layers = quint32(*layers);
    shape.heads = quint32(*heads);
    shape.embedding = quint32(*embedding);
    const QByteArray kvKey = architecture + ".attention.head_count_kv";
    // Three cases: no key means as many key/value heads as heads, a list is already a total, and a
    // single number applies to each layer. With 32 layers and 32 heads, no key gives 1024 and a
    // single 8 gives 256.
    shape.kvHeadsAllLayers = !kv ? *heads * *layers : kvLayers.contains(kvKey) ? *kv : *kv * *layers;
    shape.keyLength = quint32(keyLength.value_or(headWidth));
    shape.valueLength = quint32(valueLength.value_or(headWidth));
    return shape;
}

std::optional<Architecture> architectureFromHeader(QByteArrayView head)
{
    if (headerProblem(head))
        return std::nullopt;
    GgufReader reader(head);
    quint32 magic = 0, version = 0;
    quint64 tensors = 0, keys = 0;
    if (!reader.read(&magic) || !reader.read(&version) || !reader.read(&tensors) || !reader.read(&keys))
        return std::nullopt;
    Architecture architecture;
    // Collected with their prefixes because the architecture's name may come after them.
    QList<QByteArray> poolingKeys;
    for (quint64 read = 0; read < keys; ++read) {
        QByteArrayView key;
        quint32 type = 0;
        // Unlike shapeFromHeader, this stops at the tokenizer even when no name has been met.
        if (!reader.string(&key) || !reader.read(&type) || key.startsWith("tokenizer."))
            break;
        if (key == "general.architecture" && type == GgufType::String) {
            QByteArrayView name;
            if (!reader.string(&name))
                break;
            architecture.name = name.toByteArray();
            continue;
        }
        if (key.endsWith(".pooling_type"))
            poolingKeys << key.toByteArray();
        if (!skipGgufValue(reader, type))
            break;
    }
    // The name is enough for an answer, even if the bytes ended early.
    if (architecture.name.isEmpty())
        return std::nullopt;
    // The key's presence is what counts, not its value, and it must carry this architecture's
    // prefix.
    architecture.pooling = poolingKeys.contains(architecture.name + ".pooling_type");
    return architecture;
}

} // namespace GgufFile
