#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// A two-megabyte llama-architecture model that the real llama-server loads in a fraction of a
// second and that always gives the same answer, whatever the prompt and the temperature.
//
// Every attention and feed-forward weight is zero and every norm is one, so what reaches the
// output layer is the current token's own embedding. Embeddings are one-hot: each word piece of
// the answer has a dimension of its own, every other token shares a "start" dimension. The output
// layer links each dimension to the next piece with a logit far above the others, so from any
// prompt the model walks the chain start -> "▁Bonjour" -> "▁!" -> ... -> "." -> "<|im_end|>".
namespace TinyGguf {

// Writes the GGUF file; false when the file cannot be written.
bool write(const QString &path);

// Exactly the text that llama-server streams as the answer's content.
QString expectedReply();

// A model of the same kind whose every answer is `answer`, word by word, with `chatTemplate`
// as its template: a tool-calling template and the block that template's calls are written
// in make a model that calls a tool, as llama-server's parser reads it. False when the answer
// has too many pieces for the model's dimensions.
bool writeToolCaller(const QString &path, const QByteArray &answer, const QByteArray &chatTemplate);

// The dimensions of a llama-architecture model.
struct Shape
{
    quint32 embedding;
    quint32 heads;
    quint32 kvHeads;
    quint32 layers;
    quint32 feedForward;
    quint32 vocabulary;
};

enum class Quantisation { Q8_0, Q4_K_M };

// A model of `shape` with random weights, for timing the engine: it computes exactly as a real
// model of that shape does, but its words are noise. Q4_K_M stores in Q4_K the matrices whose
// rows divide into its 256-value blocks and in Q8_0 the others, as quantisers do.
bool writeShaped(const QString &path, const Shape &shape, Quantisation quantisation);

} // namespace TinyGguf
