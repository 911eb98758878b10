#pragma once

#include "chat/ChatMessage.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkRequest;
class SseClient;

namespace ChatService {
inline constexpr int maxTokens = 512;
inline constexpr double temperature = 0.7;
} // namespace ChatService

// How long one reply may take; the defaults are the product's, tests shorten them.
struct ChatLimits
{
    // With no byte received: a server that hangs.
    std::chrono::milliseconds idle = std::chrono::minutes(5);
    // From the request to the end: a server that trickles for ever.
    std::chrono::milliseconds overall = std::chrono::minutes(10);
    // Tokens of one answer ("max_tokens"); 0 sends none, and the server stops only at the
    // end of its context.
    int maxTokens = ChatService::maxTokens;
    // The tools the model may call in this reply: OpenAI's "tools" array as JSON text (kept as
    // written, its schemas' properties in their order); none when empty.
    QByteArray tools = {};
};

// A reply being streamed. Read it with `co_await next()` until it yields no value, then
// look at `error()`. Dropping the stream cancels the transfer; a reader waiting in next()
// at that moment resumes with no value.
class ChatStream
{
public:
    explicit ChatStream(std::unique_ptr<SseClient> client);
    ChatStream(ChatStream &&) noexcept;
    ChatStream &operator=(ChatStream &&) noexcept;
    ~ChatStream();

    // The next fragment in order; no value once the stream has ended.
    QCoro::Task<std::optional<QString>> next();
    // Why the stream ended, when it did not end normally.
    std::optional<ChatError> error() const;
    // The server's token count and speed for the answer, once the stream has ended normally
    // and when the server sent them.
    std::optional<ChatTimings> timings() const;
    // True once the stream has ended normally at the token limit ("finish_reason": "length"):
    // the answer is not complete.
    bool wasCut() const;
    // The server's "finish_reason" once the stream has ended normally ("stop": the model
    // ended its answer); none when the server gave none, the stream broke off or failed.
    std::optional<QString> finishReason() const;
    // The tools the model asked to call, assembled from the stream, once it has ended normally.
    QList<ChatToolCall> toolCalls() const;
    // Ends the stream now, without error: the transfer is aborted and a waiting reader gets
    // no further fragment.
    void cancel();

private:
    std::unique_ptr<SseClient> m_client;
};

// Turns a conversation into a streamed chat-completions request to the local server.
namespace ChatService {

// Every request tells the model it reads text only.
QString textOnlyNotice();
// In its place once the conversation carries documents' text: the model answers from it.
QString documentsNotice();
QString attachmentPlaceholder();
QString unreadableImagePlaceholder();

// The conversation with the notice added to its first system message, or as a new first one.
QList<ChatMessage> withTextOnlyNotice(QList<ChatMessage> messages);
// The "content" of one message: a string, or text and image parts when images may be seen.
QJsonValue apiContent(const ChatMessage &message, bool vision);
// The conversation as the server's "messages": the notice added, each message's content.
QJsonArray apiMessages(const QList<ChatMessage> &messages, bool vision);
// The whole request body, notice included. Reads image files: call it off the main thread.
// A conversation that ends with an answer asks the model to go on with that answer.
// `tools`: the OpenAI "tools" the model may call; none when empty.
QByteArray requestBody(const QList<ChatMessage> &messages, bool vision, int maxTokens = ChatService::maxTokens,
                       const QByteArray &tools = {});

// One client for every request to the local server from this thread: setting one up costs
// tens of milliseconds, which would all land before the first fragment.
QNetworkAccessManager &network();
// A JSON POST to `path` of the local server at `baseURL`, carrying the engine's key.
QNetworkRequest localRequest(const QString &baseURL, const QString &path, const QByteArray &apiKey);

// Whether the loaded model's chat template takes tools (llama-server's /props says so in
// chat_template_caps.supports_tools); none when the server did not say.
QCoro::Task<std::optional<bool>> templateTakesTools(QString baseURL, QByteArray apiKey);

// Starts the request and returns at once; the body is built on a worker thread. `apiKey` is
// the engine's (EngineManager::apiKey), sent as a bearer token.
ChatStream streamReply(QList<ChatMessage> messages, QString baseURL, bool vision = false, QByteArray apiKey = {},
                       ChatLimits limits = {});

} // namespace ChatService
