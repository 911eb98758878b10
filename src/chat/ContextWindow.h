#pragma once

#include "chat/ChatMessage.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

// Fitting a conversation into the server's context: the oldest turns are left out when the
// next request would not leave room for the answer. The system prompt and the last user
// message always go.
namespace ContextWindow {

// Room kept for the answer: its token limit, or 1 024 tokens when it has none.
int answerReserve(int maxTokens);
// A generous guess of a message's tokens (three characters each, plus the template's own),
// used to decide whether the server needs asking at all and which turns to leave out.
int estimate(const ChatMessage &message);

// The index from which `messages` are sent, at or after `from`, given that the ones from
// `from` hold `tokens` and must drop `excess` tokens: whole turns (a user message and the
// answers after it) go, oldest first, until the estimated tokens left out cover the excess
// scaled by `scale` (exact tokens per estimated token). Never beyond the last user message.
qsizetype firstKept(const QList<ChatMessage> &messages, qsizetype from, int excess, double scale);

// The conversation's exact size for the model: laid out by the server's chat template
// (/apply-template) and tokenized (/tokenize). No value when the server could not say.
QCoro::Task<std::optional<int>> count(QList<ChatMessage> messages, QString baseURL, QByteArray apiKey);

// Tokens of `text` alone for the loaded model (/tokenize); no value when the server could not say.
QCoro::Task<std::optional<int>> countText(QString text, QString baseURL, QByteArray apiKey);

} // namespace ContextWindow
