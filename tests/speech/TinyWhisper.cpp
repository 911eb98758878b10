/*
 * Generates a model file as one forward stream: header numbers, mel filters, vocabulary, then the
 * tensors of the encoder and the decoder. write() sets the sequence, and Writer turns each number
 * or tensor into bytes on the open file. The file holds no table of offsets, so a value too many
 * or too few shifts everything after it. The weights come from a generator with a fixed seed, so
 * the same arguments give the same file.
 */
#include "TinyWhisper.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>
#include <QFloat16>

#include <ggml.h>

#include <vector>

namespace TinyWhisper {

namespace {

constexpr qint32 vocabulary = 51865; // multilingual
constexpr qint32 textTokens = 50257; // the plain tokens before the special ones
constexpr qint32 audioPositions = 1500;
constexpr qint32 textPositions = 448;
constexpr qint32 mels = 80;
constexpr qint32 fftBins = 201;

// Borrows the file, which has to be open and to outlive the writer. write() also puts the
// vocabulary's words straight into the same QFile, between numbers written here, so both must go
// on sharing one position.
class Writer
{
public:
    explicit Writer(QFile &file)
        : m_file(file)
    {
    }

    void i32(qint32 value)
    {
        const qint32 little = qToLittleEndian(value);
        m_file.write(reinterpret_cast<const char *>(&little), sizeof little);
    }

    void f32(float value) { m_file.write(reinterpret_cast<const char *>(&value), sizeof value); }

    // One tensor of `type`: whisper.cpp wants f32 for vectors and position tables, f16 for
    // the convolutions, and the model's own type for the other matrices.
    void tensor(const QByteArray &name, QList<qint32> shape, ggml_type type)
    {
        // A tensor starts with its number of dimensions, the length of its name and its type, then
        // its dimensions. The name follows without a terminator, which is why its length has to
        // come first.
        i32(qint32(shape.size()));
        i32(qint32(name.size()));
        i32(type);
        qint64 count = 1;
        for (qint32 n : shape) {
            i32(n);
            count *= n;
        }
        m_file.write(name);
        // The values are drawn as floats from -0.05 up to 0.05 whatever the type, and converted
        // afterwards. The f16 and q5_1 forms of a model thus start from the same numbers.
        std::vector<float> values(count);
        for (float &value : values)
            value = float(m_random.generateDouble() * 0.1 - 0.05);
        QByteArray data;
        if (type == GGML_TYPE_F32) {
            data = QByteArray(reinterpret_cast<const char *>(values.data()), count * 4);
        } else if (type == GGML_TYPE_F16) {
            data.resize(count * 2);
            for (qint64 i = 0; i < count; ++i) {
                const qfloat16 h(values[i]);
                memcpy(data.data() + i * 2, &h, 2);
            }
        } else {
            // The first dimension is the length of a row: {64, 256} means 256 rows of 64 values.
            // Quantised rows are packed in blocks, 32 values each for q5_1, so a row has to be a
            // whole number of blocks and `state` a multiple of 32.
            const qint64 rows = count / shape.first();
            data.resize(qsizetype(ggml_row_size(type, shape.first()) * rows));
            ggml_quantize_chunk(type, values.data(), data.data(), 0, rows, shape.first(), nullptr);
        }
        m_file.write(data);
    }

private:
    QFile &m_file;
    QRandomGenerator m_random{20251213};
};

} // namespace

bool write(const QString &path, int state, int heads, int layers, bool q5_1)
{
    const ggml_type matrix = q5_1 ? GGML_TYPE_Q5_1 : GGML_TYPE_F16;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    Writer out(file);
    out.i32(0x67676d6c); // "ggml"
    // The file type: 1 for half floats, 9 for q5_1 with the quantisation version (2) in its thousands.
    const qint32 fileType = q5_1 ? 2009 : 1;
    // Width, heads and layers appear twice, for the encoder after audioPositions and for the
    // decoder after textPositions; both halves get the same size here.
    for (qint32 value : {vocabulary, audioPositions, state, heads, layers, textPositions, state, heads, layers, mels, fileType})
        out.i32(value);
    out.i32(mels);
    out.i32(fftBins);
    // Flat filters: the 201 weights of a mel bin add up to about 1, so each bin is the plain
    // average of the spectrum.
    for (int i = 0; i < mels * fftBins; ++i)
        out.f32(1.0f / fftBins);
    // Fewer words than the header's vocabulary: whisper.cpp itself names the remaining 1608
    // special tokens (51865 - 50257).
    out.i32(textTokens);
    // Apart from the blank, a word is a space and its number in base 36, so that no two are alike:
    // token 1000 is " rs".
    for (int i = 0; i < textTokens; ++i) {
        // whisper.cpp looks the blank token up by its text when it suppresses blanks.
        const QByteArray word = i == 220 ? QByteArray(" ") : " " + QByteArray::number(i, 36);
        out.i32(qint32(word.size()));
        file.write(word);
    }

    const qint32 s = state;
    const auto block = [&](const QByteArray &prefix, bool cross) {
        const auto attention = [&](const QByteArray &p) {
            out.tensor(p + "_ln.weight", {s}, GGML_TYPE_F32);
            out.tensor(p + "_ln.bias", {s}, GGML_TYPE_F32);
            out.tensor(p + ".query.weight", {s, s}, matrix);
            out.tensor(p + ".query.bias", {s}, GGML_TYPE_F32);
            // The key matrix has no bias tensor, unlike query, value and out; whisper's attention
            // is defined that way.
            out.tensor(p + ".key.weight", {s, s}, matrix);
            out.tensor(p + ".value.weight", {s, s}, matrix);
            out.tensor(p + ".value.bias", {s}, GGML_TYPE_F32);
            out.tensor(p + ".out.weight", {s, s}, matrix);
            out.tensor(p + ".out.bias", {s}, GGML_TYPE_F32);
        };
        out.tensor(prefix + "mlp_ln.weight", {s}, GGML_TYPE_F32);
        out.tensor(prefix + "mlp_ln.bias", {s}, GGML_TYPE_F32);
        out.tensor(prefix + "mlp.0.weight", {s, 4 * s}, matrix);
        out.tensor(prefix + "mlp.0.bias", {4 * s}, GGML_TYPE_F32);
        out.tensor(prefix + "mlp.2.weight", {4 * s, s}, matrix);
        out.tensor(prefix + "mlp.2.bias", {s}, GGML_TYPE_F32);
        attention(prefix + "attn");
        if (cross)
            attention(prefix + "cross_attn");
    };

    out.tensor("encoder.positional_embedding", {s, audioPositions}, GGML_TYPE_F32);
    // The dimensions of a convolution are kernel width, input channels and output channels: 3
    // wide, from 80 mel bins to s. Its bias is {1, s}, so that one value per channel spreads over
    // all positions.
    out.tensor("encoder.conv1.weight", {3, mels, s}, GGML_TYPE_F16);
    out.tensor("encoder.conv1.bias", {1, s}, GGML_TYPE_F32);
    out.tensor("encoder.conv2.weight", {3, s, s}, GGML_TYPE_F16);
    out.tensor("encoder.conv2.bias", {1, s}, GGML_TYPE_F32);
    out.tensor("encoder.ln_post.weight", {s}, GGML_TYPE_F32);
    out.tensor("encoder.ln_post.bias", {s}, GGML_TYPE_F32);
    for (int i = 0; i < layers; ++i)
        block("encoder.blocks." + QByteArray::number(i) + ".", GGML_TYPE_F32);
    out.tensor("decoder.positional_embedding", {s, textPositions}, GGML_TYPE_F32);
    out.tensor("decoder.token_embedding.weight", {s, vocabulary}, matrix);
    out.tensor("decoder.ln.weight", {s}, GGML_TYPE_F32);
    out.tensor("decoder.ln.bias", {s}, GGML_TYPE_F32);
    for (int i = 0; i < layers; ++i)
        block("decoder.blocks." + QByteArray::number(i) + ".", matrix);
    // QFile buffers its writes, so the last bytes may reach the disk only here, and a failure to
    // store them makes the result false.
    return file.flush();
}

} // namespace TinyWhisper
