#include "TinyGguf.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QtEndian>
#include <QFloat16>

#include <cstring>
#include <functional>
#include <numeric>

#include <vector>

namespace {

// Model shape. The head size (embedding / heads) is also the rotary dimension count, as the
// llama architecture requires.
constexpr quint32 embedding = 128;
constexpr quint32 heads = 4;
constexpr quint32 layers = 2;
constexpr quint32 feedForward = 256;
constexpr quint32 trainedContext = 8192;
constexpr quint32 alignment = 32;

// Weight of each link of the answer chain in the output layer. After the RMS norm a one-hot
// embedding has the value sqrt(128) ≈ 11.3 in its dimension, so the chosen token's logit is about
// 113 against 0 for every other token: no sampler setting can pick anything else.
constexpr float linkWeight = 10.0f;

// The answer, one piece per generated token ("▁" is SentencePiece's space).
const QList<QByteArray> &greetingPieces()
{
    static const QList<QByteArray> pieces{"▁Bonjour", "▁!", "▁Je", "▁suis", "▁un", "▁petit", "▁modèle", "▁local", "."};
    return pieces;
}

// llama.cpp's token types.
enum TokenType : qint32 { Normal = 1, Unknown = 2, Control = 3, Unused = 5, Byte = 6 };

// Vocabulary layout: the SentencePiece specials, the 256 byte-fallback tokens, the ChatML
// markers, a bare space, then the answer's pieces.
constexpr quint32 unkId = 0;
constexpr quint32 bosId = 1;
constexpr quint32 firstByteId = 3;
constexpr quint32 imStartId = firstByteId + 256;
constexpr quint32 imEndId = imStartId + 1;
constexpr quint32 firstPieceId = imEndId + 2;
quint32 vocabularySize(const QList<QByteArray> &pieces)
{
    return firstPieceId + quint32(pieces.size());
}

// Embedding dimension 0 is shared by every token outside the answer; piece i owns dimension i + 1.
constexpr quint32 startDimension = 0;

const char *const greetingTemplate =
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

// GGUF value types.
enum ValueType : quint32 { UInt32 = 4, Int32 = 5, Float32 = 6, Bool = 7, String = 8, Array = 9 };
constexpr quint32 f32TensorType = 0;

struct Token
{
    QByteArray text;
    float score;
    TokenType type;
};

std::vector<Token> vocabulary(const QList<QByteArray> &pieces = greetingPieces())
{
    std::vector<Token> tokens;
    tokens.push_back({"<unk>", 0.0f, Unknown});
    tokens.push_back({"<s>", 0.0f, Control});
    tokens.push_back({"</s>", 0.0f, Control});
    for (int byte = 0; byte < 256; ++byte)
        tokens.push_back({QByteArray("<0x") + QByteArray::number(byte, 16).toUpper().rightJustified(2, '0') + '>',
                          0.0f, Byte});
    tokens.push_back({"<|im_start|>", 0.0f, Control});
    tokens.push_back({"<|im_end|>", 0.0f, Control});
    tokens.push_back({"▁", -1.0f, Normal});
    for (qsizetype i = 0; i < pieces.size(); ++i)
        tokens.push_back({pieces[i], -2.0f - float(i), Normal});
    return tokens;
}

// Little-endian GGUF serialisation.
class Writer
{
public:
    QByteArray bytes;
    quint64 keyCount = 0;

    void u32(quint32 v) { raw(qToLittleEndian(v)); }
    void u64(quint64 v) { raw(qToLittleEndian(v)); }
    void i32(qint32 v) { raw(qToLittleEndian(v)); }
    void f32(float v) { raw(qToLittleEndian(v)); }
    void string(const QByteArray &s)
    {
        u64(quint64(s.size()));
        bytes.append(s);
    }
    void pad()
    {
        while (bytes.size() % alignment != 0)
            bytes.append('\0');
    }

    void keyU32(const QByteArray &key, quint32 v)
    {
        beginKey(key);
        u32(UInt32);
        u32(v);
    }
    void keyF32(const QByteArray &key, float v)
    {
        beginKey(key);
        u32(Float32);
        f32(v);
    }
    void keyBool(const QByteArray &key, bool v)
    {
        beginKey(key);
        u32(Bool);
        bytes.append(char(v ? 1 : 0));
    }
    void keyString(const QByteArray &key, const QByteArray &v)
    {
        beginKey(key);
        u32(String);
        string(v);
    }
    void arrayHeader(const QByteArray &key, ValueType elementType, quint64 count)
    {
        beginKey(key);
        u32(Array);
        u32(elementType);
        u64(count);
    }

private:
    void beginKey(const QByteArray &key)
    {
        ++keyCount;
        string(key);
    }

    template<typename T>
    void raw(T v)
    {
        bytes.append(reinterpret_cast<const char *>(&v), sizeof v);
    }
};

struct Tensor
{
    QByteArray name;
    std::vector<quint64> dims; // dims[0] is the contiguous one
    std::vector<float> data;

    Tensor(QByteArray n, std::vector<quint64> d, float fill)
        : name(std::move(n)), dims(std::move(d))
    {
        quint64 count = 1;
        for (quint64 dim : dims)
            count *= dim;
        data.assign(count, fill);
    }
};

std::vector<Tensor> tensors(const QList<QByteArray> &pieces)
{
    std::vector<Tensor> all;
    const quint32 vocabularySize = ::vocabularySize(pieces);
    const int answerLength = int(pieces.size());

    // token_embd: one row of `embedding` floats per token.
    Tensor embeddings("token_embd.weight", {embedding, vocabularySize}, 0.0f);
    for (quint32 token = 0; token < vocabularySize; ++token) {
        const bool isPiece = token >= firstPieceId;
        const quint32 dimension = isPiece ? token - firstPieceId + 1 : startDimension;
        embeddings.data[token * embedding + dimension] = 1.0f;
    }
    all.push_back(std::move(embeddings));

    all.emplace_back("output_norm.weight", std::vector<quint64>{embedding}, 1.0f);

    // output: one row per token; the logit of token t is the dot product of row t with the
    // normalised embedding, so row t reads the dimension of the token that t follows.
    Tensor output("output.weight", {embedding, vocabularySize}, 0.0f);
    output.data[firstPieceId * embedding + startDimension] = linkWeight;
    for (int i = 1; i < answerLength; ++i)
        output.data[(firstPieceId + quint32(i)) * embedding + quint32(i)] = linkWeight;
    output.data[imEndId * embedding + quint32(answerLength)] = linkWeight;
    all.push_back(std::move(output));

    for (quint32 layer = 0; layer < layers; ++layer) {
        const QByteArray block = "blk." + QByteArray::number(layer) + '.';
        all.emplace_back(block + "attn_norm.weight", std::vector<quint64>{embedding}, 1.0f);
        for (const char *projection : {"attn_q", "attn_k", "attn_v", "attn_output"})
            all.emplace_back(block + projection + ".weight", std::vector<quint64>{embedding, embedding}, 0.0f);
        all.emplace_back(block + "ffn_norm.weight", std::vector<quint64>{embedding}, 1.0f);
        all.emplace_back(block + "ffn_gate.weight", std::vector<quint64>{embedding, feedForward}, 0.0f);
        all.emplace_back(block + "ffn_up.weight", std::vector<quint64>{embedding, feedForward}, 0.0f);
        all.emplace_back(block + "ffn_down.weight", std::vector<quint64>{feedForward, embedding}, 0.0f);
    }
    return all;
}

void writeMetadata(Writer &w, const std::vector<Token> &tokens, const TinyGguf::Shape &shape, quint32 fileType,
                   const QByteArray &name, const QByteArray &chatTemplate = greetingTemplate)
{
    w.keyString("general.architecture", "llama");
    w.keyString("general.name", name);
    w.keyU32("general.alignment", alignment);
    w.keyU32("general.file_type", fileType);
    w.keyU32("llama.context_length", trainedContext);
    w.keyU32("llama.embedding_length", shape.embedding);
    w.keyU32("llama.block_count", shape.layers);
    w.keyU32("llama.feed_forward_length", shape.feedForward);
    w.keyU32("llama.attention.head_count", shape.heads);
    w.keyU32("llama.attention.head_count_kv", shape.kvHeads);
    w.keyU32("llama.rope.dimension_count", shape.embedding / shape.heads);
    w.keyF32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
    w.keyU32("llama.vocab_size", quint32(tokens.size()));

    w.keyString("tokenizer.ggml.model", "llama");
    w.arrayHeader("tokenizer.ggml.tokens", String, tokens.size());
    for (const Token &t : tokens)
        w.string(t.text);
    w.arrayHeader("tokenizer.ggml.scores", Float32, tokens.size());
    for (const Token &t : tokens)
        w.f32(t.score);
    w.arrayHeader("tokenizer.ggml.token_type", Int32, tokens.size());
    for (const Token &t : tokens)
        w.i32(t.type);
    w.keyU32("tokenizer.ggml.bos_token_id", bosId);
    w.keyU32("tokenizer.ggml.eos_token_id", imEndId);
    w.keyU32("tokenizer.ggml.unknown_token_id", unkId);
    w.keyBool("tokenizer.ggml.add_bos_token", true);
    w.keyBool("tokenizer.ggml.add_eos_token", false);
    w.keyString("tokenizer.chat_template", chatTemplate);
}

// One tensor as the header describes it: its name, dimensions, GGML type and data size.
struct TensorHeader
{
    QByteArray name;
    std::vector<quint64> dims;
    quint32 type;
    quint64 bytes;
};

// The file's start: magic, version, counts, metadata and tensor descriptions, padded to where
// the data section begins (offsets are relative to it, each tensor aligned).
Writer header(const Writer &metadata, const std::vector<TensorHeader> &tensors)
{
    Writer w;
    w.bytes.append("GGUF", 4);
    w.u32(3); // version
    w.u64(tensors.size());
    w.u64(metadata.keyCount);
    w.bytes.append(metadata.bytes);
    quint64 offset = 0;
    for (const TensorHeader &t : tensors) {
        w.string(t.name);
        w.u32(quint32(t.dims.size()));
        for (quint64 dim : t.dims)
            w.u64(dim);
        w.u32(t.type);
        w.u64(offset);
        offset += (t.bytes + alignment - 1) / alignment * alignment;
    }
    w.pad();
    return w;
}

bool writeChain(const QString &path, const QList<QByteArray> &pieces, const QByteArray &chatTemplate)
{
    const std::vector<Token> tokens = vocabulary(pieces);
    const std::vector<Tensor> all = tensors(pieces);

    Writer metadata;
    writeMetadata(metadata, tokens, TinyGguf::Shape{embedding, heads, heads, layers, feedForward, vocabularySize(pieces)}, 0,
                  "Nimbrel tiny test model", chatTemplate);

    std::vector<TensorHeader> headers;
    for (const Tensor &t : all)
        headers.push_back({t.name, t.dims, f32TensorType, t.data.size() * sizeof(float)});
    Writer w = header(metadata, headers);
    for (const Tensor &t : all) {
        for (float v : t.data)
            w.f32(v);
        w.pad();
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(w.bytes) != w.bytes.size())
        return false;
    return file.commit();
}

} // namespace

namespace TinyGguf {

bool write(const QString &path)
{
    return writeChain(path, greetingPieces(), greetingTemplate);
}

bool writeToolCaller(const QString &path, const QByteArray &answer, const QByteArray &chatTemplate)
{
    // Cut at the ends of words and punctuation, a space going with the word after it: each
    // piece one token. A vocabulary holds each text once, so a piece met again takes the next
    // one with it until it is new.
    QList<QByteArray> cuts;
    QByteArray piece;
    // A line feed ends the piece it follows: a piece of its own would be the token the prompt
    // ends with ("assistant\n"), and the answer would start from the middle.
    for (const char c : answer) {
        const bool boundary = c == ' ' || c == '"' || c == '{' || c == '}' || c == ':' || c == ',' || c == '/';
        if (boundary && !piece.isEmpty()) {
            cuts << piece;
            piece.clear();
        }
        piece += c == ' ' ? QByteArray("▁") : QByteArray(1, c);
        if (c == '\n') {
            cuts << piece;
            piece.clear();
        }
    }
    if (!piece.isEmpty())
        cuts << piece;
    QList<QByteArray> pieces;
    const QList<QByteArray> reserved{"▁", "<unk>", "<s>", "</s>", "<|im_start|>", "<|im_end|>"};
    for (qsizetype i = 0; i < cuts.size(); ++i) {
        QByteArray text = cuts[i];
        while ((pieces.contains(text) || reserved.contains(text)) && i + 1 < cuts.size())
            text += cuts[++i];
        if (pieces.contains(text) || reserved.contains(text))
            pieces.last() += text; // the very end, already met: it joins the piece before
        else
            pieces << text;
    }
    if (pieces.size() >= qsizetype(embedding))
        return false;
    return writeChain(path, pieces, chatTemplate);
}

bool writeShaped(const QString &path, const Shape &shape, Quantisation quantisation)
{
    // The tiny model's vocabulary, padded with unused tokens to the shape's size.
    std::vector<Token> tokens = vocabulary();
    for (quint32 i = quint32(tokens.size()); i < shape.vocabulary; ++i)
        tokens.push_back({"<unused_" + QByteArray::number(i) + '>', 0.0f, Unused});

    // GGML tensor types and their blocks: values per block, bytes per block.
    enum GgmlType : quint32 { F32 = 0, Q8_0 = 8, Q4_K = 12 };
    const auto typeFor = [quantisation](quint64 rowLength) {
        // K-quants pack 256 values a block; rows that do not divide keep Q8_0, as quantisers do.
        return quantisation == Quantisation::Q4_K_M && rowLength % 256 == 0 ? Q4_K : Q8_0;
    };
    const auto elements = [](const std::vector<quint64> &dims) {
        return std::accumulate(dims.begin(), dims.end(), quint64(1), std::multiplies<>());
    };
    const auto bytesFor = [](GgmlType type, quint64 count) -> quint64 {
        switch (type) {
        case Q8_0:
            return count / 32 * 34;
        case Q4_K:
            return count / 256 * 144;
        default:
            return count * 4;
        }
    };
    struct Description
    {
        QByteArray name;
        std::vector<quint64> dims;
        GgmlType type;
    };
    const quint64 headSize = shape.embedding / shape.heads;
    const quint64 kv = shape.kvHeads * headSize;
    std::vector<Description> all;
    const auto matrix = [&](const QByteArray &name, quint64 columns, quint64 rows) {
        all.push_back({name, {columns, rows}, typeFor(columns)});
    };
    matrix("token_embd.weight", shape.embedding, shape.vocabulary);
    all.push_back({"output_norm.weight", {shape.embedding}, F32});
    matrix("output.weight", shape.embedding, shape.vocabulary);
    for (quint32 layer = 0; layer < shape.layers; ++layer) {
        const QByteArray block = "blk." + QByteArray::number(layer) + '.';
        all.push_back({block + "attn_norm.weight", {shape.embedding}, F32});
        matrix(block + "attn_q.weight", shape.embedding, shape.embedding);
        matrix(block + "attn_k.weight", shape.embedding, kv);
        matrix(block + "attn_v.weight", shape.embedding, kv);
        matrix(block + "attn_output.weight", shape.embedding, shape.embedding);
        all.push_back({block + "ffn_norm.weight", {shape.embedding}, F32});
        matrix(block + "ffn_gate.weight", shape.embedding, shape.feedForward);
        matrix(block + "ffn_up.weight", shape.embedding, shape.feedForward);
        matrix(block + "ffn_down.weight", shape.feedForward, shape.embedding);
    }

    Writer metadata;
    writeMetadata(metadata, tokens, shape, quantisation == Quantisation::Q8_0 ? 7 : 15,
                  "Nimbrel benchmark model (random weights)");
    std::vector<TensorHeader> headers;
    for (const Description &t : all)
        headers.push_back({t.name, t.dims, t.type, bytesFor(t.type, elements(t.dims))});
    const Writer w = header(metadata, headers);

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(w.bytes) != w.bytes.size())
        return false;
    // Random weights with small, valid scales: noise that computes exactly as a real model does.
    QRandomGenerator random(42);
    const QByteArray scale = [] {
        const qfloat16 half(0.0005f);
        return QByteArray(reinterpret_cast<const char *>(&half), 2);
    }();
    for (const Description &t : all) {
        QByteArray data(qsizetype(bytesFor(t.type, elements(t.dims))), Qt::Uninitialized);
        if (t.type == F32) {
            const float one = 1.0f;
            for (qsizetype i = 0; i < data.size(); i += 4)
                std::memcpy(data.data() + i, &one, 4);
        } else {
            random.fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
            const qsizetype block = t.type == Q8_0 ? 34 : 144;
            for (qsizetype at = 0; at + block <= data.size(); at += block) {
                data.replace(at, 2, scale);              // d
                if (t.type == Q4_K)
                    data.replace(at + 2, 2, scale);      // dmin
            }
        }
        data.append(QByteArray(qsizetype((alignment - data.size() % alignment) % alignment), '\0'));
        if (file.write(data) != data.size())
            return false;
    }
    return file.commit();
}

QString expectedReply()
{
    return QStringLiteral(" Bonjour ! Je suis un petit modèle local.");
}

} // namespace TinyGguf
