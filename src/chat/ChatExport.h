#pragma once

#include "chat/ChatMessage.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// A conversation as a Markdown file the user keeps: a heading per message, attachments by
// file name, the model's reasoning as a quoted block before its answer.
namespace ChatExport {

QString markdown(const QList<ChatMessage> &messages, const QString &modelName, const QDateTime &exportedAt);
// Writes `text` to `path` in one piece (the old file stays whole until the new one is
// complete); the French reason when it could not.
std::optional<QString> write(const QString &path, const QString &text);

} // namespace ChatExport
