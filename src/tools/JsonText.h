#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <variant>

#include <optional>

// Reads a JSON text without building it, to take a part of it out as it was written: Qt's
// JSON objects sort their keys, and a tool's input schema must reach the engine in its
// server's order (llama.cpp's grammar asks for the arguments in the order of its properties).
namespace JsonText {

// One step of a path: a member's name (QString) or an element's index (int).
using Step = std::variant<QByteArray, qsizetype>;

// The text of the value at `path` in `json`, byte for byte; none when the text is not valid
// JSON or the path leads nowhere. Member names are compared as written (no escapes).
std::optional<QByteArrayView> valueAt(QByteArrayView json, const QList<Step> &path);

} // namespace JsonText
