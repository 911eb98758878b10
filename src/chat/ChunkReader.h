#pragma once

#include "chat/ChatMessage.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

// The text fields of one streamed chat-completions chunk: choices[0].delta's "content",
// "reasoning_content" and "reasoning", each present only when it is a string.
struct ChunkDelta
{
    std::optional<QString> content;
    std::optional<QString> reasoningContent;
    std::optional<QString> reasoning;
};

// Reads one JSON chunk of the event stream. Every chunk of an answer goes through here, so
// this is a small single-pass reader that decodes only the strings and numbers it needs and
// skips the rest, instead of building a whole document per token. The payload must be one
// complete, valid JSON object; anything else gives nothing.
namespace ChunkReader {

// What one chunk carries for the reader: its delta when it has the shape above, and the
// server's generation figures when it has a top-level "timings" object holding a whole,
// non-negative "predicted_n" and a non-negative "predicted_per_second" (llama-server puts
// them on the last chunk of an answer).
struct Chunk
{
    std::optional<ChunkDelta> delta;
    std::optional<ChatTimings> timings;
    // choices[0].finish_reason when it is a string: "stop", "length" (the token limit)…
    std::optional<QString> finishReason;
};

Chunk readChunk(QByteArrayView json);

} // namespace ChunkReader
