/*
 * Serves scripted HTTP answers on the loopback address, one request per connection. Each accepted
 * socket gets a responder that buffers bytes until the request is complete and then passes itself
 * to dispatch, which records the request and lets a fault or the first matching route answer it.
 * The send variants wrap their data in a source function, which startBody stores and pump drains
 * into the socket, so cuts, delays and chunk sizes are applied in one place. A responder moves
 * forward from Reading through Waiting and Body to Closing, and an answer is accepted only in
 * Waiting. Socket and timer signals drive it all, so the thread needs a running event loop.
 */
#include "FakeHttpServer.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

constexpr qint64 defaultChunkSize = 64 * 1024;
// The pump stops producing while this much is still waiting in the socket's buffer and
// resumes on bytesWritten, so memory use is bounded whatever the body size.
constexpr qint64 writeHighWater = 256 * 1024;
// A cut connection closes this long after its last bytes left, as a stalled transfer that then
// drops. Beware: whatever the pause, QNetworkAccessManager (Qt 6.4) now and then finishes such a
// reply without an error although fewer bytes than its Content-Length arrived; only a client that
// compares the two catches every cut.
constexpr int cutLingerMs = 100;
// Checked only while the blank line that ends the headers has not arrived.
constexpr qint64 maxHeaderBytes = 64 * 1024;
constexpr qint64 maxRequestBody = 16 * 1024 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

QByteArray errorJson(int status)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), QString::fromLatin1(reasonPhrase(status))}})
        .toJson(QJsonDocument::Compact);
}

// Header names are case-insensitive in HTTP. This serves both incoming requests and the check for
// a Content-Length supplied by a handler.
bool hasHeaderIn(const HttpHeaders &headers, const QByteArray &name)
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// HttpRequest

QString HttpRequest::path() const
{
    // The query is cut off before decoding, so an encoded question mark stays in the path:
    // "/a%3Fb?x=1" gives "/a?b".
    const qsizetype question = target.indexOf('?');
    return QUrl::fromPercentEncoding(question < 0 ? target : target.left(question));
}

QUrlQuery HttpRequest::query() const
{
    const qsizetype question = target.indexOf('?');
    return QUrlQuery(question < 0 ? QString() : QString::fromUtf8(target.mid(question + 1)));
}

// The first match wins when a header is repeated. A missing header and an empty one both give an
// empty result; hasHeader tells them apart.
QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool HttpRequest::hasHeader(const QByteArray &name) const
{
    return hasHeaderIn(headers, name);
}

// ---------------------------------------------------------------------------------------------
// HttpResponder

HttpResponder::HttpResponder(QTcpSocket *socket, FakeHttpServer *server)
    : QObject(server)
    , m_server(server)
    , m_socket(socket)
    , m_pause(new QTimer(this))
{
    // The socket arrives as a child of the QTcpServer; from here on it is destroyed together with
    // this responder.
    m_socket->setParent(this);
    m_pause->setSingleShot(true);
    connect(m_pause, &QTimer::timeout, this, [this] {
        // Must be cleared first, or pump would return at once and the body would stall.
        m_pausing = false;
        pump();
    });
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpResponder::onReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpResponder::pump);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpResponder::onDisconnected);
    // Bytes may already be buffered when the connection is handed over.
    QTimer::singleShot(0, this, &HttpResponder::onReadyRead);
}

HttpResponder::~HttpResponder()
{
    // abort() can emit disconnected, which would run onDisconnected and report a client disconnect
    // during destruction.
    m_socket->disconnect(this);
    m_socket->abort();
}

void HttpResponder::onReadyRead()
{
    if (m_state != State::Reading) {
        m_socket->readAll(); // one request per connection; anything more is ignored
        return;
    }
    // A request may come in several pieces, so parsing starts over from the whole buffer on each
    // arrival until it is complete.
    m_buffer += m_socket->readAll();

    const qsizetype headerEnd = m_buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (m_buffer.size() > maxHeaderBytes) {
            // startBody accepts an answer only in Waiting, so the state has to change before
            // sendJson.
            m_state = State::Waiting;
            sendJson(431, errorJson(431));
        }
        return;
    }

    HttpRequest request;
    const QList<QByteArray> lines = m_buffer.left(headerEnd).split('\n');
    // trimmed() drops the '\r' left by splitting at '\n'. "GET /a HTTP/1.1" gives three parts; a
    // doubled space would give four and end in a 400.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    bool wellFormed = requestLine.size() == 3 && requestLine.at(2).startsWith("HTTP/1.");
    if (wellFormed) {
        request.method = requestLine.at(0);
        request.target = requestLine.at(1);
    }
    for (qsizetype i = 1; i < lines.size() && wellFormed; ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        // Rejects a line without a colon (-1) as well as one with an empty name (0).
        if (colon <= 0) {
            wellFormed = false;
            break;
        }
        request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }

    qint64 bodyLength = 0;
    if (wellFormed && request.hasHeader("Content-Length")) {
        // toLongLong reports success through wellFormed, so a length that is not a number leads to
        // the 400 below, as does a negative or too large one.
        bodyLength = request.header("Content-Length").toLongLong(&wellFormed);
        wellFormed = wellFormed && bodyLength >= 0 && bodyLength <= maxRequestBody;
    }
    // Transfer codings are not decoded, hence the 501. These answers bypass dispatch, so such
    // requests are not recorded and meet no fault or route.
    if (!wellFormed || request.hasHeader("Transfer-Encoding")) {
        m_state = State::Waiting;
        m_request = request;
        sendJson(wellFormed ? 501 : 400, errorJson(wellFormed ? 501 : 400));
        return;
    }

    // 4 is the length of "\r\n\r\n". With headerEnd at 60 and a Content-Length of 10, the request
    // is complete at 74 bytes.
    const qint64 bodyStart = headerEnd + 4;
    if (m_buffer.size() < bodyStart + bodyLength)
        return; // wait for the rest of the body
    request.body = m_buffer.mid(bodyStart, bodyLength);
    m_buffer.clear();
    m_request = std::move(request);
    // Set before dispatch because a handler may answer within that call.
    m_state = State::Waiting;
    m_server->dispatch(this);
}

void HttpResponder::onDisconnected()
{
    const bool answerPending = m_state == State::Waiting || m_state == State::Body;
    if (answerPending && !m_disconnectedByUs) {
        // Set before the signals so that a slot which tries to answer now is ignored quietly by
        // startBody.
        m_state = State::Closing;
        Q_EMIT clientDisconnected();
        Q_EMIT m_server->clientDisconnected(m_request);
    }
    m_state = State::Closing;
    m_pause->stop();
    // Deletion is deferred because this runs inside a signal of the socket, which is a child of
    // this object.
    deleteLater();
}

void HttpResponder::send(int status, const QByteArray &body, const HttpHeaders &headers, BodyOptions options)
{
    // The read position sits behind a pointer because captures are const in this lambda. A body of
    // 100000 bytes leaves as 65536, then 34464, and the next call returns an empty piece, which
    // ends it.
    auto offset = std::make_shared<qint64>(0);
    startBody(status, headers, body.size(), [body, offset](qint64 maxBytes) {
        const QByteArray piece = body.mid(*offset, maxBytes);
        *offset += piece.size();
        return piece;
    }, options, false);
}

void HttpResponder::sendJson(int status, const QByteArray &json, BodyOptions options)
{
    send(status, json, {{"Content-Type", "application/json; charset=utf-8"}}, options);
}

void HttpResponder::sendChunks(int status, const QList<QByteArray> &chunks, const HttpHeaders &headers,
                               BodyOptions options)
{
    qint64 size = 0;
    for (const QByteArray &chunk : chunks)
        size += chunk.size();
    auto next = std::make_shared<qsizetype>(0);
    // The byte limit is ignored: pump sends each chunk whole, unless cutAfter shortens it.
    startBody(status, headers, size, [chunks, next](qint64) {
        // An empty chunk would read as the end of the body: skip it.
        while (*next < chunks.size() && chunks.at(*next).isEmpty())
            ++*next;
        return *next < chunks.size() ? chunks.at((*next)++) : QByteArray();
    }, options, true);
}

void HttpResponder::sendSource(int status, qint64 size, Source source, const HttpHeaders &headers,
                               BodyOptions options)
{
    // With an unknown size, the client learns where the body ends from the closing connection.
    if (size < 0)
        options.omitContentLength = true;
    startBody(status, headers, size, std::move(source), options, false);
}

void HttpResponder::sendFile(int status, const QString &localPath, const HttpHeaders &headers, BodyOptions options)
{
    // Shared with the source function, so the file stays open until that source is released.
    auto file = std::make_shared<QFile>(localPath);
    if (!file->open(QIODevice::ReadOnly)) {
        sendJson(404, errorJson(404));
        return;
    }
    const qint64 size = file->size();
    startBody(status, headers, size, [file](qint64 maxBytes) { return file->read(maxBytes); }, options, false);
}

void HttpResponder::redirect(const QByteArray &location, int status)
{
    const QByteArray absolute = location.startsWith('/')
        ? m_server->baseUrl().toEncoded() + location
        : location;
    send(status, "Redirecting to " + absolute + '\n', {{"Location", absolute}, {"Content-Type", "text/plain"}});
}

void HttpResponder::closeWithoutAnswer()
{
    if (m_state != State::Waiting)
        return;
    // Emitted here because close() announces finished only once a body has started.
    Q_EMIT finished();
    close();
}

void HttpResponder::startBody(int status, const HttpHeaders &headers, qint64 size, Source source,
                              BodyOptions options, bool explicitChunks)
{
    if (m_state == State::Closing)
        return; // the client is gone already
    if (m_state != State::Waiting) {
        qWarning("FakeHttpServer: a second answer to %s %s is ignored", m_request.method.constData(),
                 m_request.target.constData());
        return;
    }
    // A fault's body options win over the handler's own.
    if (m_forced.omitContentLength)
        options.omitContentLength = true;
    // Zero is a real value here, a cut straight after the head, so a negative number means unset.
    // For chunk size and delay, zero means unset.
    if (m_forced.cutAfter >= 0)
        options.cutAfter = m_forced.cutAfter;
    if (m_forced.chunkSize > 0)
        options.chunkSize = m_forced.chunkSize;
    if (m_forced.chunkDelayMs > 0)
        options.chunkDelayMs = m_forced.chunkDelayMs;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    // A handler's own Content-Length is kept as given, so it can announce a length that differs
    // from what is sent.
    if (!options.omitContentLength && size >= 0 && !hasHeaderIn(headers, "Content-Length"))
        head += "Content-Length: " + QByteArray::number(size) + "\r\n";
    head += "Connection: close\r\nServer: nimbrel-fake\r\n\r\n";
    m_socket->write(head);

    m_state = State::Body;
    // HEAD gets the same headers, Content-Length included, but its source is empty at once, so no
    // body follows.
    m_source = m_request.method == "HEAD" ? Source([](qint64) { return QByteArray(); }) : std::move(source);
    m_options = options;
    m_explicitChunks = explicitChunks;
    if (m_options.chunkDelayMs > 0)
        m_socket->flush(); // the head arrives on its own, before the first piece of the body
    pump();
}

void HttpResponder::pump()
{
    // After a cut, bytesWritten still arrives here, and all that remains is to wait for the buffer
    // to empty.
    if (m_lingering) {
        closeWhenDrained();
        return;
    }
    // m_pumping blocks re-entry: flush() below can emit bytesWritten, which is connected to this
    // method.
    if (m_state != State::Body || m_pausing || m_pumping)
        return;
    m_pumping = true;
    const qint64 chunkSize = m_options.chunkSize > 0 ? m_options.chunkSize : defaultChunkSize;
    // The level is checked before each write, so the backlog can pass it by part of a piece. With
    // a 100-byte head and nothing leaving, three 64 KiB pieces make 196708 bytes, a fourth makes
    // 262244, and the loop stops.
    while (m_state == State::Body && !m_pausing && m_socket->bytesToWrite() < writeHighWater) {
        qint64 wanted = chunkSize;
        if (m_options.cutAfter >= 0) {
            // With cutAfter at 100000, pieces of 65536 and 34464 bytes go out and the next round
            // closes with a linger. A body shorter than the cut ends normally.
            if (m_sent >= m_options.cutAfter) {
                close(true);
                break;
            }
            wanted = qMin(wanted, m_options.cutAfter - m_sent);
        }
        QByteArray piece = m_source(wanted);
        // An empty piece means the end, so a source must not return one while it still has data.
        if (piece.isEmpty()) {
            close();
            break;
        }
        if (!m_explicitChunks && piece.size() > wanted)
            piece.truncate(wanted);
        // This matters for explicit chunks, which may exceed wanted: two chunks of 10 bytes with a
        // cut at 15 go out as 10 and 5.
        if (m_options.cutAfter >= 0 && m_sent + piece.size() > m_options.cutAfter)
            piece.truncate(m_options.cutAfter - m_sent);
        m_socket->write(piece);
        m_sent += piece.size();
        m_server->noteBacklog(m_socket->bytesToWrite());
        if (m_options.chunkDelayMs > 0) {
            m_socket->flush();
            // Ends the loop; the timer resets the flag and calls pump for the next piece.
            m_pausing = true;
            m_pause->start(m_options.chunkDelayMs);
        }
    }
    m_pumping = false;
}

void HttpResponder::close(bool linger)
{
    if (m_state == State::Closing)
        return;
    const bool answered = m_state == State::Body;
    m_state = State::Closing;
    // Releases what the source captured, such as an open file.
    m_source = {};
    m_pause->stop();
    // Must precede the disconnect, so that onDisconnected does not take it for the client leaving.
    m_disconnectedByUs = true;
    if (answered)
        Q_EMIT finished();
    if (linger) {
        m_lingering = true;
        m_socket->flush();
        closeWhenDrained();
        return;
    }
    // Graceful: whatever is buffered is still delivered, then the connection closes.
    m_socket->disconnectFromHost();
}

void HttpResponder::closeWhenDrained()
{
    // The flag also stops a later bytesWritten from starting a second timer.
    if (!m_lingering || m_socket->bytesToWrite() > 0)
        return; // called again on bytesWritten
    m_lingering = false;
    QTimer::singleShot(cutLingerMs, this, [this] { m_socket->disconnectFromHost(); });
}

// ---------------------------------------------------------------------------------------------
// FakeHttpServer

FakeHttpServer::FakeHttpServer(quint16 port, QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal may stand for several waiting sockets. Each responder is a
        // child of the server and deletes itself on disconnect.
        while (QTcpSocket *socket = m_server->nextPendingConnection())
            new HttpResponder(socket, this);
    });
    if (!m_server->listen(QHostAddress::LocalHost, port))
        qWarning("FakeHttpServer: cannot listen on 127.0.0.1:%u: %s", unsigned(port),
                 qPrintable(m_server->errorString()));
    // Port 0 lets the system choose, so the actual number is kept for building URLs and for
    // listening again.
    m_port = m_server->serverPort();
}

void FakeHttpServer::refuseConnections(std::chrono::milliseconds duration)
{
    // Only listening stops; connections already accepted carry on and can still be answered.
    m_server->close();
    QTimer::singleShot(duration, this, [this] {
        if (!m_server->listen(QHostAddress::LocalHost, m_port))
            qWarning("FakeHttpServer: cannot listen again on 127.0.0.1:%u", unsigned(m_port));
    });
}

FakeHttpServer::~FakeHttpServer()
{
    m_server->close();
    // Connections go first, while the server they report to is still whole.
    qDeleteAll(findChildren<HttpResponder *>(Qt::FindDirectChildrenOnly));
}

bool FakeHttpServer::isListening() const
{
    return m_server->isListening();
}

quint16 FakeHttpServer::port() const
{
    // The stored number stays valid while refuseConnections has the listener closed, when
    // serverPort() would return 0.
    return m_port;
}

QUrl FakeHttpServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

QUrl FakeHttpServer::url(const QString &pathAndQuery) const
{
    const QString tail = pathAndQuery.startsWith(u'/') ? pathAndQuery : u'/' + pathAndQuery;
    return QUrl(baseUrl().toString() + tail);
}

void FakeHttpServer::route(const QByteArray &method, const QString &exactPath, Handler handler)
{
    // Escaping keeps special characters literal, so "/a.json" does not match "/aXjson".
    route(method, QRegularExpression(QRegularExpression::escape(exactPath)), std::move(handler));
}

void FakeHttpServer::route(const QByteArray &method, const QRegularExpression &pathPattern, Handler handler)
{
    // The pattern must cover the whole path: "/v1" does not match "/v1/models". The options are
    // passed on because the pattern text does not carry them.
    const QRegularExpression anchored(QRegularExpression::anchoredPattern(pathPattern.pattern()),
                                      pathPattern.patternOptions());
    m_routes.push_back({method, anchored, std::move(handler)});
}

void FakeHttpServer::setFault(const QString &path, const Fault &fault)
{
    // Replaces an earlier fault for the path and restarts its use count.
    m_faults.insert(path, {fault, 0});
}

void FakeHttpServer::clearFault(const QString &path)
{
    m_faults.remove(path);
}

void FakeHttpServer::clearFaults()
{
    m_faults.clear();
}

int FakeHttpServer::requestCount(const QString &path) const
{
    // Compares decoded paths without the query and whatever the method, so "/a" and "/a?x=1" both
    // count for "/a".
    return int(std::count_if(m_requests.cbegin(), m_requests.cend(),
                             [&path](const HttpRequest &request) { return request.path() == path; }));
}

void FakeHttpServer::noteBacklog(qint64 bytes)
{
    m_largestBacklog = qMax(m_largestBacklog, bytes);
}

void FakeHttpServer::dispatch(HttpResponder *responder)
{
    HttpRequest &request = responder->m_request;
    const QString path = request.path();

    const Route *matched = nullptr;
    for (const Route &route : m_routes) {
        // An empty route method accepts any request method.
        if (!route.method.isEmpty() && route.method != request.method)
            continue;
        const QRegularExpressionMatch match = route.pattern.match(path);
        if (match.hasMatch()) {
            // Entry 0 is the whole match, so just the groups are kept. Routes are tried in the
            // order they were added, and the first match wins.
            request.captures = match.capturedTexts().mid(1);
            matched = &route;
            break;
        }
    }

    // Recorded before faults and the 404, so those requests count too.
    m_requests.append(request);
    // A slot may delete the responder, which would leave `request` dangling as well.
    QPointer<HttpResponder> guard(responder);
    Q_EMIT requestReceived(request);
    if (!guard)
        return;

    auto fault = m_faults.find(path);
    // A limit of zero or less never runs out. With times at 2, the first two requests meet the
    // fault and the third is served normally.
    if (fault != m_faults.end() && (fault->fault.times <= 0 || fault->used < fault->fault.times)) {
        ++fault->used;
        const Fault &f = fault->fault;
        // Set before any answer, so a fault with nothing but body options still lets the handler
        // reply and shapes that reply.
        responder->m_forced = {f.omitContentLength, f.cutAfter, f.chunkSize, f.chunkDelayMs};
        // Refusal starts on the first use only, and the current request is still answered.
        if (f.refuseForMs > 0 && fault->used == 1)
            refuseConnections(std::chrono::milliseconds(f.refuseForMs));
        if (f.closeWithoutAnswer) {
            responder->closeWithoutAnswer();
            return;
        }
        if (f.status != 0) {
            responder->sendJson(f.status, errorJson(f.status));
            return;
        }
        if (!f.redirectTo.isEmpty()) {
            responder->redirect(f.redirectTo);
            return;
        }
    }

    // Checked after the faults, so a fault also works on a path without a route.
    if (!matched) {
        responder->sendJson(404, errorJson(404));
        return;
    }
    // The handler may add routes, which would move the vector under `matched`.
    const Handler handler = matched->handler;
    // The handler may also answer later: the responder stays in Waiting until it does or the
    // client disconnects.
    handler(request, responder);
}
