/*
 * Sends one POST over a TCP socket and decodes the answer with a state machine held in m_body.
 * Socket signals drive readHead(), which parses the head and picks the body's framing; the body is
 * decoded only as the owner calls read(), so bytes not yet taken wait in the bounded socket
 * buffer. Completion and failure both go through end(), which closes the socket and queues
 * finished(). The owner may abort from a signal, so m_finished is tested again after emitting.
 */
#include "chat/HttpStream.h"

#include <QTcpSocket>

HttpStream::HttpStream(Request request, QObject *parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
{
    // Qt takes a size of 0 as unlimited, so the floor also keeps a readAhead of 0 bounded. It
    // leaves room for long head lines, which line() can only take once they are buffered up to
    // their newline.
    m_socket->setReadBufferSize(qMax<qint64>(request.readAhead, longestHead));
    m_idle.setSingleShot(true);
    if (request.idle.count() > 0) {
        m_idle.setInterval(request.idle);
        connect(&m_idle, &QTimer::timeout, this, [this] { fail(Failure::TimedOut); });
        m_idle.start();
        // Bytes going out count as activity too, so a large body that is slow to send does not
        // time out.
        connect(m_socket, &QIODevice::bytesWritten, &m_idle, qOverload<>(&QTimer::start));
    }

    const QUrl &url = request.url;
    QByteArray head = "POST " + url.path(QUrl::FullyEncoded).toLatin1();
    if (url.hasQuery())
        head += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    head += " HTTP/1.1\r\nHost: " + url.authority(QUrl::FullyEncoded).toLatin1()
            + "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\nConnection: close\r\n";
    if (!request.apiKey.isEmpty())
        head += "Authorization: Bearer " + request.apiKey + "\r\n";
    head += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n\r\n";
    connect(m_socket, &QAbstractSocket::connected, this,
            [this, message = head + request.body] { m_socket->write(message); });
    connect(m_socket, &QIODevice::readyRead, this, &HttpStream::onReadyRead);
    connect(m_socket, &QAbstractSocket::disconnected, this, &HttpStream::onClosed);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // The server's close comes as an error too; disconnected() decides whether the body was whole.
        if (error != QAbstractSocket::RemoteHostClosedError)
            fail(Failure::Transport);
    });
    m_socket->connectToHost(url.host(), quint16(url.port(80)));
}

HttpStream::~HttpStream()
{
    // Done while the members still exist: the socket is a child, deleted only later by ~QObject.
    abort();
}

void HttpStream::abort()
{
    m_finished = true;
    m_idle.stop();
    m_socket->disconnect(this);
    m_socket->abort();
}

// Takes one line without its ending. No value means either that the line is not complete yet, and
// the call can be repeated when more arrives, or that fail() was called.
std::optional<QByteArray> HttpStream::line(qsizetype longest)
{
    if (!m_socket->canReadLine()) {
        if (m_socket->bytesAvailable() > longest)
            fail(Failure::Transport);
        return std::nullopt;
    }
    // The extra byte is for the newline: with a limit of 1024, 1024 bytes plus '\n' pass, while a
    // longer line comes back cut, without '\n', and is refused.
    QByteArray text = m_socket->readLine(longest + 1);
    if (!text.endsWith('\n')) {
        fail(Failure::Transport);
        return std::nullopt;
    }
    text.chop(text.endsWith("\r\n") ? 2 : 1);
    return text;
}

// Can stop at any line and resume at the next call, since m_head keeps the lines read so far. Once
// the head is parsed it returns true at once.
bool HttpStream::readHead()
{
    while (m_body == Body::Head) {
        // The limit is counted over the whole head: with 60000 bytes stored, 5536 remain for the
        // next line.
        const std::optional<QByteArray> text = line(longestHead - m_head.size());
        if (!text)
            return false;
        if (!text->isEmpty()) {
            m_head += *text + '\n';
            continue;
        }
        // "HTTP/1.1 200 OK", then the fields.
        const QList<QByteArray> lines = m_head.split('\n');
        const QList<QByteArray> statusLine = lines.value(0).split(' ');
        bool ok = false;
        const int status = statusLine.value(1).toInt(&ok);
        if (!statusLine.value(0).startsWith("HTTP/1.") || !ok) {
            fail(Failure::Transport);
            return false;
        }
        m_status = status;
        // Without a length or chunking, the body runs until the server closes. Chunked wins over
        // Content-Length in either order, and a second Content-Length is ignored.
        m_body = Body::Identity;
        for (const QByteArray &field : lines.mid(1)) {
            const qsizetype colon = field.indexOf(':');
            const QByteArray name = field.left(colon).trimmed().toLower();
            const QByteArray value = field.mid(colon + 1).trimmed().toLower();
            // Also skips the empty last element that split() gives, as m_head ends with '\n'.
            if (colon <= 0)
                continue;
            if (name == "transfer-encoding" && value.contains("chunked")) {
                m_body = Body::ChunkSize;
            } else if (name == "content-length" && m_body == Body::Identity) {
                m_left = value.toLongLong(&ok);
                if (!ok || m_left < 0) {
                    fail(Failure::Transport);
                    return false;
                }
                m_body = m_left > 0 ? Body::Length : Body::Done;
            }
        }
        m_head.clear();
        Q_EMIT headReceived();
    }
    return true;
}

// Walks through the framing until `most` bytes are decoded or the socket has no more.
// "4\r\nabcd\r\n0\r\n\r\n" goes through ChunkSize, ChunkData, ChunkEnd, ChunkSize, Trailer and
// Done, and gives "abcd". Reaching Done only changes the state; onReadyRead() or onClosed() then
// calls end().
QByteArray HttpStream::read(qint64 most)
{
    QByteArray out;
    while (out.size() < most && !m_failure && !m_finished) {
        switch (m_body) {
        case Body::Head:
        case Body::Done:
            return out;
        case Body::Identity:
        case Body::Length:
        case Body::ChunkData: {
            qint64 wanted = most - out.size();
            // Stopping at m_left keeps the framing that follows a chunk out of the decoded data.
            if (m_body != Body::Identity)
                wanted = qMin(wanted, m_left);
            const QByteArray piece = m_socket->read(wanted);
            if (piece.isEmpty())
                return out;
            out += piece;
            if (m_body == Body::Identity)
                break;
            m_left -= piece.size();
            if (m_left == 0)
                m_body = m_body == Body::Length ? Body::Done : Body::ChunkEnd;
            break;
        }
        case Body::ChunkSize: {
            const std::optional<QByteArray> text = line(longestChunkLine);
            if (!text)
                return out;
            bool ok = false;
            const qsizetype extension = text->indexOf(';'); // "1a;name=value"
            const QByteArray digits = (extension < 0 ? *text : text->first(extension)).trimmed();
            // Chunk sizes are hexadecimal: "1a" announces 26 bytes.
            m_left = digits.toLongLong(&ok, 16);
            if (!ok || m_left < 0 || digits.isEmpty()) {
                fail(Failure::Transport);
                return out;
            }
            m_body = m_left == 0 ? Body::Trailer : Body::ChunkData;
            break;
        }
        case Body::ChunkEnd:
        case Body::Trailer: {
            const std::optional<QByteArray> text = line(longestChunkLine);
            if (!text)
                return out;
            // A chunk's data must be followed directly by a line end; anything else means the size
            // did not match the data.
            if (m_body == Body::ChunkEnd && !text->isEmpty()) {
                fail(Failure::Transport);
                return out;
            }
            if (m_body == Body::ChunkEnd)
                m_body = Body::ChunkSize;
            else if (text->isEmpty())
                m_body = Body::Done;
            break;
        }
        }
    }
    return out;
}

void HttpStream::onReadyRead()
{
    if (m_finished)
        return;
    if (m_idle.interval() > 0)
        m_idle.start();
    if (!readHead() || m_finished)
        return;
    Q_EMIT readyRead();
    // The reader has just taken the last byte, so the answer ends here without waiting for the
    // server to close.
    if (m_body == Body::Done && !m_finished)
        end();
}

void HttpStream::onClosed()
{
    if (m_finished)
        return;
    // What the socket still holds is read first; an unfinished length or chunk is a cut answer.
    if (readHead() && !m_finished)
        Q_EMIT readyRead();
    if (m_finished)
        return;
    // An Identity body has no length to check, so the close is its proper end, provided the reader
    // has emptied the socket.
    if (m_body == Body::Done || (m_body == Body::Identity && m_socket->bytesAvailable() == 0))
        end();
    else
        fail(Failure::Transport);
}

void HttpStream::fail(Failure failure)
{
    if (m_finished)
        return;
    // Set before end(), so the reason is there when finished() arrives. Later failures return
    // above and the first reason stays.
    m_failure = failure;
    end();
}

void HttpStream::end()
{
    m_finished = true;
    m_idle.stop();
    m_socket->disconnect(this);
    m_socket->abort();
    // Queued: the end is often found inside read(), while the reader is still at work.
    QMetaObject::invokeMethod(this, &HttpStream::finished, Qt::QueuedConnection);
}
