#pragma once

#include <QString>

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

} // namespace TinyGguf
