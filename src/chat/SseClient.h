#pragma once

#include "chat/ChatMessage.h"
#include "chat/ChatService.h"
#include "chat/SseParser.h"

#include <QCoroTask>
#include <QObject>
#include <QQueue>
#include <QTimer>

#include <coroutine>
#include <memory>
#include <optional>

class HttpStream;

// One streamed request: posts the body, cuts the event stream into fragments and queues
// them for the reader. Ends once; nothing is queued after the end. Deleting it aborts the
// transfer and resumes a reader still waiting, which then finds the client gone.
class SseClient : public QObject
{
    Q_OBJECT
public:
    SseClient(QList<ChatMessage> messages, QString baseURL, bool vision, QByteArray apiKey, ChatLimits limits = {});
    ~SseClient() override;

    std::optional<QString> takeFragment();
    void cancel();
    bool isFinished() const { return m_finished; }
    std::optional<ChatError> error() const { return m_error; }
    // Only for an answer that ended normally: the figures describe a whole answer.
    std::optional<ChatTimings> timings() const
    {
        return m_finished && !m_error ? m_parser.timings() : std::nullopt;
    }
    std::optional<QString> finishReason() const
    {
        return m_finished && !m_error ? m_parser.finishReason() : std::nullopt;
    }
    QList<ChatToolCall> toolCalls() const { return m_finished && !m_error ? m_parser.toolCalls() : QList<ChatToolCall>(); }

    // Suspends the reader until a fragment or the end is there. Fragments often arrive in
    // bursts; one wake-up per burst is queued. A reader still waiting when the client is
    // deleted is resumed by the destructor, through the event loop.
    auto waitForUpdate()
    {
        struct Awaiter
        {
            SseClient *client;
            bool await_ready() const noexcept { return client->m_finished || !client->m_fragments.isEmpty(); }
            void await_suspend(std::coroutine_handle<> reader) noexcept { client->m_reader = reader; }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

private:
    static constexpr qint64 readAhead = 1024 * 1024;
    static constexpr qint64 readPiece = 256 * 1024;

    QCoro::Task<> start(QList<ChatMessage> messages, QString baseURL, bool vision, QByteArray apiKey);
    void onHead();
    void onReadyRead();
    void onFinished();
    void finish(std::optional<ChatError> error = std::nullopt);
    // A refused request's body has been read (or its first bytes): why it was refused.
    void finishRefused();
    void wakeReader();

    ChatLimits m_limits;
    QTimer m_deadline;
    HttpStream *m_stream = nullptr;
    SseParser m_parser;
    QQueue<QString> m_fragments;
    bool m_finished = false;
    std::optional<ChatError> m_error;
    std::coroutine_handle<> m_reader;
    bool m_wakeQueued = false;
    QByteArray m_refusal; // the first bytes of a refused request's body
};
