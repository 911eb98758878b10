#include "chat/ContextWindow.h"

#include "chat/ChatService.h"

#include <QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

namespace ContextWindow {

namespace {

// Per message, what a chat template adds around its text (role markers, separators).
constexpr int templateTokens = 8;
// A templated conversation or its tokens: far less than this even for a conversation well
// past the context window.
constexpr qint64 longestAnswer = 64 * 1024 * 1024;

// POSTs `body` to `path` of the local server; the JSON object it answered, or none.
QCoro::Task<std::optional<QJsonObject>> post(QString baseURL, QString path, QByteArray apiKey, QJsonObject body)
{
    QNetworkRequest request = ChatService::localRequest(baseURL, path, apiKey);
    request.setTransferTimeout(10000);
    QPointer<QNetworkReply> reply = ChatService::network().post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // Read once whole. A server that sends on and on fills this much and is then left to the
    // transfer timeout, instead of piling its bytes up in memory.
    reply->setReadBufferSize(longestAnswer);
    co_await qCoro(reply.get()).waitForFinished();
    if (!reply)
        co_return std::nullopt;
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError)
        co_return std::nullopt;
    const QJsonDocument answer = QJsonDocument::fromJson(reply->readAll());
    if (!answer.isObject())
        co_return std::nullopt;
    co_return answer.object();
}

} // namespace

int answerReserve(int maxTokens)
{
    return maxTokens > 0 ? maxTokens : 1024;
}

int estimate(const ChatMessage &message)
{
    qsizetype characters = message.content.size() + message.documents.size();
    // Every attachment goes at least as its placeholder sentence.
    characters += message.attachments.size() * ChatService::attachmentPlaceholder().size();
    return int(std::min<qsizetype>((characters + 2) / 3, 1 << 28)) + templateTokens;
}

qsizetype firstKept(const QList<ChatMessage> &messages, qsizetype from, int excess, double scale)
{
    const qsizetype lastUser = ChatMessage::lastUserIndex(messages);
    if (lastUser <= from)
        return from;
    double dropped = 0;
    qsizetype first = from;
    while (first < lastUser && dropped < excess) {
        // One whole turn: up to the next user message.
        do {
            dropped += estimate(messages[first]) * scale;
            ++first;
        } while (first < lastUser && messages[first].role != QLatin1String("user"));
    }
    return first;
}

QCoro::Task<std::optional<int>> countText(QString text, QString baseURL, QByteArray apiKey)
{
    QCoro::Task<std::optional<QJsonObject>> tokenizing =
        post(baseURL, QStringLiteral("tokenize"), apiKey,
             {{QStringLiteral("content"), text}, {QStringLiteral("add_special"), false}});
    const std::optional<QJsonObject> tokens = co_await std::move(tokenizing);
    if (!tokens || !tokens->value(QStringLiteral("tokens")).isArray())
        co_return std::nullopt;
    co_return int(tokens->value(QStringLiteral("tokens")).toArray().size());
}

QCoro::Task<std::optional<int>> count(QList<ChatMessage> messages, QString baseURL, QByteArray apiKey)
{
    QCoro::Task<std::optional<QJsonObject>> applying =
        post(baseURL, QStringLiteral("apply-template"), apiKey,
             {{QStringLiteral("messages"), ChatService::apiMessages(messages, false)}});
    const std::optional<QJsonObject> applied = co_await std::move(applying);
    if (!applied || !applied->value(QStringLiteral("prompt")).isString())
        co_return std::nullopt;
    QCoro::Task<std::optional<QJsonObject>> tokenizing =
        post(baseURL, QStringLiteral("tokenize"), apiKey,
             {{QStringLiteral("content"), applied->value(QStringLiteral("prompt"))}, {QStringLiteral("add_special"), true}});
    const std::optional<QJsonObject> tokens = co_await std::move(tokenizing);
    if (!tokens || !tokens->value(QStringLiteral("tokens")).isArray())
        co_return std::nullopt;
    co_return int(tokens->value(QStringLiteral("tokens")).toArray().size());
}

} // namespace ContextWindow
