#include "chat/SseClient.h"

#include "chat/ChatService.h"
#include "core/HttpStatus.h"

#include <QCoroThread>
#include <QNetworkAccessManager>
#include <QNetworkReply>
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
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        delete m_reply;
    }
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
        std::unique_ptr<QThread> builder(QThread::create([&body, messages, vision, maxTokens] {
            body = ChatService::requestBody(messages, vision, maxTokens);
        }));
        builder->start();
        auto built = qCoro(builder.get());
        co_await built.waitForFinished();
        if (!self || m_finished)
            co_return;
    } else {
        body = ChatService::requestBody(messages, vision, m_limits.maxTokens);
    }
    if (body.isEmpty()) {
        finish(ChatError::request());
        co_return;
    }

    QNetworkRequest request = ChatService::localRequest(baseURL, QStringLiteral("v1/chat/completions"), apiKey);
    request.setTransferTimeout(int(m_limits.idle.count()));
    m_reply = ChatService::network().post(request, body);
    m_deadline.start(m_limits.overall);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &SseClient::onMetaData);
    connect(m_reply, &QNetworkReply::readyRead, this, &SseClient::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &SseClient::onFinished);
}

void SseClient::onMetaData()
{
    if (const std::optional<int> status = HttpStatus::refused(m_reply)) {
        finish(ChatError::badStatus(*status));
        return;
    }
    // A plain body is read only this far ahead of the parser, so a server that sends faster
    // than the parser takes (one endless line, say) cannot pile its bytes up before the parser
    // refuses them. Not a chunked one (as llama-server sends): Qt's network side reads such a
    // body on whatever the bound, and the hand-overs the bound adds between the threads then
    // only slow the parser down (bench_sse_lines measures both).
    if (!m_reply->rawHeader("Transfer-Encoding").toLower().contains("chunked"))
        m_reply->setReadBufferSize(readAhead);
}

void SseClient::onReadyRead()
{
    if (m_finished || !m_reply->isOpen()) // an aborted transfer has nothing left to read
        return;
    // In pieces: the parser stops at the first line that is too long, and what follows it is
    // never copied out of the reply.
    bool added = false;
    while (!m_parser.isDone() && !m_parser.lineTooLong() && m_reply->bytesAvailable() > 0) {
        const QStringList fragments = m_parser.feed(m_reply->read(readPiece));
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
    if (const std::optional<int> status = HttpStatus::refused(m_reply)) {
        finish(ChatError::badStatus(*status));
        return;
    }
    onReadyRead();
    if (m_finished)
        return;
    switch (m_reply->error()) {
    case QNetworkReply::NoError:
        break;
    // This client disconnects from the reply before aborting it, so a cancelled transfer seen
    // here was stopped by the idle limit.
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
        finish(ChatError::timedOut());
        return;
    default:
        finish(ChatError::transport());
        return;
    }
    finish(); // the server closed the stream without "[DONE]": the answer ends there
}

void SseClient::cancel()
{
    // Called by the reader's owner, never from the reply's own signals: the transfer can be
    // aborted at once, so the server sees the connection close now rather than whenever the
    // queued abort gets its turn.
    QPointer<QNetworkReply> reply = m_reply;
    finish();
    if (reply && reply->isRunning())
        reply->abort();
}

void SseClient::finish(std::optional<ChatError> error)
{
    if (m_finished)
        return;
    m_finished = true;
    m_error = error;
    m_deadline.stop();
    if (m_reply) {
        m_reply->disconnect(this);
        // Often called from one of the reply's own signals: abort once control is back.
        QMetaObject::invokeMethod(
            m_reply, [reply = m_reply] { if (reply->isRunning()) reply->abort(); }, Qt::QueuedConnection);
        m_reply->deleteLater();
        m_reply = nullptr;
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
