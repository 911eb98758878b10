#include "chat/SseClient.h"

#include "chat/ChatService.h"
#include "chat/HttpStream.h"

#include <QCoroThread>
#include <QPointer>
#include <QThread>
#include <QUrl>

SseClient::SseClient(QList<ChatMessage> messages, QString baseURL, bool vision, QByteArray apiKey, ChatLimits limits)
    : m_limits(limits)
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] { finish(ChatError::timedOut()); });
    start(std::move(messages), std::move(baseURL), vision, std::move(apiKey));
}

SseClient::~SseClient()
{
    delete m_stream;
    // A reader suspended in next() is resumed later from the event loop, not from inside this
    // destructor (its owner is in the middle of dropping the stream); it finds the client gone
    // and ends with no value. Left suspended, it would never run its clean-up.
    if (std::coroutine_handle<> reader = std::exchange(m_reader, {}))
        QTimer::singleShot(0, [reader] { reader.resume(); });
}

QCoro::Task<> SseClient::start(QList<ChatMessage> messages, QString baseURL, bool vision, QByteArray apiKey)
{
    QPointer<SseClient> self(this);
    // Images are read from disk and encoded off the main thread; a text-only conversation
    // is serialised in well under a millisecond, cheaper than starting a thread.
    QByteArray body;
    const bool readsImages = vision && std::any_of(messages.cbegin(), messages.cend(), [](const ChatMessage &m) {
        return std::any_of(m.attachments.cbegin(), m.attachments.cend(),
                           [](const ChatAttachment &a) { return a.kind == ChatAttachment::Kind::Image; });
    });
    if (readsImages) {
        const int maxTokens = m_limits.maxTokens;
        const QByteArray tools = m_limits.tools;
        std::unique_ptr<QThread> builder(QThread::create([&body, messages, vision, maxTokens, tools] {
            body = ChatService::requestBody(messages, vision, maxTokens, tools);
        }));
        builder->start();
        auto built = qCoro(builder.get());
        co_await built.waitForFinished();
        if (!self || m_finished)
            co_return;
    } else {
        body = ChatService::requestBody(messages, vision, m_limits.maxTokens, m_limits.tools);
    }
    if (body.isEmpty()) {
        finish(ChatError::request());
        co_return;
    }

    // The stream is read only `readAhead` bytes ahead of the parser, so a server that sends
    // faster than the parser takes (one endless line, say) cannot pile its bytes up before the
    // parser refuses them (bench_sse_lines measures it).
    m_stream = new HttpStream({ChatService::localRequest(baseURL, QStringLiteral("v1/chat/completions"), apiKey).url(),
                               body, apiKey, m_limits.idle, readAhead});
    m_deadline.start(m_limits.overall);
    connect(m_stream, &HttpStream::headReceived, this, &SseClient::onHead);
    connect(m_stream, &HttpStream::readyRead, this, &SseClient::onReadyRead);
    connect(m_stream, &HttpStream::finished, this, &SseClient::onFinished);
}

namespace {

std::optional<int> refused(const HttpStream &stream)
{
    const std::optional<int> status = stream.status();
    return status && (*status < 200 || *status > 299) ? status : std::nullopt;
}

// A 400 says why in its body: a request longer than the context is told apart, so the chat can
// say what happened. Only the first bytes are read.
constexpr qsizetype refusalBytes = 16 * 1024;

} // namespace

void SseClient::onHead()
{
    if (const std::optional<int> status = refused(*m_stream); status && *status != 400)
        finish(ChatError::badStatus(*status));
}

void SseClient::finishRefused()
{
    const bool full = m_refusal.contains("exceed_context_size_error")
                      || m_refusal.contains("exceeds the available context size");
    finish(full ? ChatError::contextFull() : ChatError::badStatus(m_stream->status().value_or(0)));
}

void SseClient::onReadyRead()
{
    if (m_finished)
        return;
    if (refused(*m_stream)) {
        while (m_refusal.size() < refusalBytes) {
            const QByteArray piece = m_stream->read(refusalBytes - m_refusal.size());
            if (piece.isEmpty())
                break;
            m_refusal += piece;
        }
        if (m_refusal.size() >= refusalBytes)
            finishRefused();
        return;
    }
    // In pieces: the parser stops at the first line that is too long, and what follows it is
    // never read from the connection.
    bool added = false;
    while (!m_parser.isDone() && !m_parser.lineTooLong()) {
        const QByteArray piece = m_stream->read(readPiece);
        if (piece.isEmpty())
            break;
        const QStringList fragments = m_parser.feed(piece);
        for (const QString &fragment : fragments)
            m_fragments.enqueue(fragment);
        added = added || !fragments.isEmpty();
    }
    if (m_parser.isDone())
        finish();
    else if (m_parser.lineTooLong())
        finish(ChatError::lineTooLong());
    else if (added)
        wakeReader();
}

void SseClient::onFinished()
{
    if (m_finished)
        return;
    if (refused(*m_stream)) {
        onReadyRead();
        if (!m_finished)
            finishRefused();
        return;
    }
    onReadyRead();
    if (m_finished)
        return;
    if (const std::optional<HttpStream::Failure> failure = m_stream->failure()) {
        finish(*failure == HttpStream::Failure::TimedOut ? ChatError::timedOut() : ChatError::transport());
        return;
    }
    finish(); // the server closed the stream without "[DONE]": the answer ends there
}

void SseClient::cancel()
{
    // The connection closes at once: the server sees it and stops generating.
    finish();
}

void SseClient::finish(std::optional<ChatError> error)
{
    if (m_finished)
        return;
    m_finished = true;
    m_error = error;
    m_deadline.stop();
    if (m_stream) {
        // The connection closes now, so the server stops generating at once; the object goes
        // once control is back (this is often called from one of its signals).
        m_stream->disconnect(this);
        m_stream->abort();
        m_stream->deleteLater();
        m_stream = nullptr;
    }
    wakeReader();
}

void SseClient::wakeReader()
{
    if (!m_reader || m_wakeQueued)
        return;
    m_wakeQueued = true;
    // Queued on this object: the reader resumes outside the reply's signal handlers, and a
    // wake-up still pending when the client is deleted is dropped with it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_wakeQueued = false;
            if (std::coroutine_handle<> reader = std::exchange(m_reader, {}))
                reader.resume();
        },
        Qt::QueuedConnection);
}

std::optional<QString> SseClient::takeFragment()
{
    if (m_fragments.isEmpty())
        return std::nullopt;
    return m_fragments.dequeue();
}
