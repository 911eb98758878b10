#include "TinyWhisper.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>
#include <QFloat16>

namespace TinyWhisper {

namespace {

constexpr qint32 vocabulary = 51865; // multilingual
constexpr qint32 textTokens = 50257; // the plain tokens before the special ones
constexpr qint32 audioPositions = 1500;
constexpr qint32 textPositions = 448;
constexpr qint32 mels = 80;
constexpr qint32 fftBins = 201;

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

    // One tensor: f16 for matrices, f32 for vectors and position tables, as whisper.cpp expects.
    void tensor(const QByteArray &name, QList<qint32> shape, bool half)
    {
        i32(qint32(shape.size()));
        i32(qint32(name.size()));
        i32(half ? 1 : 0);
        qint64 count = 1;
        for (qint32 n : shape) {
            i32(n);
            count *= n;
        }
        m_file.write(name);
        QByteArray data(count * (half ? 2 : 4), Qt::Uninitialized);
        for (qint64 i = 0; i < count; ++i) {
            const float value = float(m_random.generateDouble() * 0.1 - 0.05);
            if (half) {
                const qfloat16 h(value);
                memcpy(data.data() + i * 2, &h, 2);
            } else {
                memcpy(data.data() + i * 4, &value, 4);
            }
        }
        m_file.write(data);
    }

private:
    QFile &m_file;
    QRandomGenerator m_random{20251213};
};

} // namespace

bool write(const QString &path, int state, int heads, int layers)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    Writer out(file);
    out.i32(0x67676d6c); // "ggml"
    for (qint32 value : {vocabulary, audioPositions, state, heads, layers, textPositions, state, heads, layers, mels, 1})
        out.i32(value);
    out.i32(mels);
    out.i32(fftBins);
    for (int i = 0; i < mels * fftBins; ++i)
        out.f32(1.0f / fftBins);
    out.i32(textTokens);
    for (int i = 0; i < textTokens; ++i) {
        // whisper.cpp looks the blank token up by its text when it suppresses blanks.
        const QByteArray word = i == 220 ? QByteArray(" ") : " " + QByteArray::number(i, 36);
        out.i32(qint32(word.size()));
        file.write(word);
    }

    const qint32 s = state;
    const auto block = [&](const QByteArray &prefix, bool cross) {
        const auto attention = [&](const QByteArray &p) {
            out.tensor(p + "_ln.weight", {s}, false);
            out.tensor(p + "_ln.bias", {s}, false);
            out.tensor(p + ".query.weight", {s, s}, true);
            out.tensor(p + ".query.bias", {s}, false);
            out.tensor(p + ".key.weight", {s, s}, true);
            out.tensor(p + ".value.weight", {s, s}, true);
            out.tensor(p + ".value.bias", {s}, false);
            out.tensor(p + ".out.weight", {s, s}, true);
            out.tensor(p + ".out.bias", {s}, false);
        };
        out.tensor(prefix + "mlp_ln.weight", {s}, false);
        out.tensor(prefix + "mlp_ln.bias", {s}, false);
        out.tensor(prefix + "mlp.0.weight", {s, 4 * s}, true);
        out.tensor(prefix + "mlp.0.bias", {4 * s}, false);
        out.tensor(prefix + "mlp.2.weight", {4 * s, s}, true);
        out.tensor(prefix + "mlp.2.bias", {s}, false);
        attention(prefix + "attn");
        if (cross)
            attention(prefix + "cross_attn");
    };

    out.tensor("encoder.positional_embedding", {s, audioPositions}, false);
    out.tensor("encoder.conv1.weight", {3, mels, s}, true);
    out.tensor("encoder.conv1.bias", {1, s}, false);
    out.tensor("encoder.conv2.weight", {3, s, s}, true);
    out.tensor("encoder.conv2.bias", {1, s}, false);
    out.tensor("encoder.ln_post.weight", {s}, false);
    out.tensor("encoder.ln_post.bias", {s}, false);
    for (int i = 0; i < layers; ++i)
        block("encoder.blocks." + QByteArray::number(i) + ".", false);
    out.tensor("decoder.positional_embedding", {s, textPositions}, false);
    out.tensor("decoder.token_embedding.weight", {s, vocabulary}, true);
    out.tensor("decoder.ln.weight", {s}, false);
    out.tensor("decoder.ln.bias", {s}, false);
    for (int i = 0; i < layers; ++i)
        block("decoder.blocks." + QByteArray::number(i) + ".", true);
    return file.flush();
}

} // namespace TinyWhisper
