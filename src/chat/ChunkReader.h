#pragma once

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
// this is a small single-pass reader that decodes only the strings it needs and skips the
// rest, instead of building a whole document per token. The payload must be one complete,
// valid JSON object of that shape; anything else gives no value.
namespace ChunkReader {

std::optional<ChunkDelta> read(QByteArrayView json);

} // namespace ChunkReader
