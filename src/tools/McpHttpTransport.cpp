/*
 * Carries messages over HTTP: each one sent is a POST, and the JSON objects found in the replies
 * come out through received(). follow() attaches the same handling to each POST and to the one
 * listening GET, whether the body is plain JSON or an event stream. The session id learned from a
 * reply is kept and added by request() to later requests. Once m_closing is set, nothing more is
 * sent or reported except the DELETE that ends the session.
 */
#include "tools/McpHttpTransport.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QTimer>

#include <memory>

namespace {

// The events of one reply: "data:" lines up to a blank line make one message.
struct EventReader
{
    BoundedLines lines{McpTransport::maxMessageBytes};
    // Data lines of the event being read, kept until its blank line arrives.
    QByteArray data;
    QByteArray whole; // a plain JSON reply, read to its end
    bool tooLarge = false;
};

// With no HTTP answer at all the status reads as 0, passes the tests below and ends at Qt's own
// error text. The specific codes must come before the general test for 400 and above.
QString networkProblem(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 401 || status == 403)
        return QStringLiteral("Le serveur refuse l'accès (%1) : vérifiez les en-têtes d'authentification.").arg(status);
    if (status == 404)
        return QStringLiteral("Aucun serveur MCP à cette adresse (404).");
    if (status >= 400)
        return QStringLiteral("Le serveur a répondu %1.").arg(status);
    return QStringLiteral("Serveur injoignable : %1").arg(reply->errorString());
}

} // namespace

McpHttpTransport::McpHttpTransport(McpServerConfig server, QObject *parent)
    : McpTransport(parent)
    , m_server(std::move(server))
{
    // Redirects are followed, but not from https to http.
    m_network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

McpHttpTransport::~McpHttpTransport()
{
    close();
}

// opened() is emitted from the event loop, after this call has returned, so the caller can still
// connect to it or close the transport in between; hence the second look at m_closing.
void McpHttpTransport::open()
{
    // Nothing to set up before the first message: the server is reached with initialize.
    QTimer::singleShot(0, this, [this] {
        if (!m_closing)
            Q_EMIT opened();
    });
}

// The configured headers go in first, so those set afterwards win: a configured "Accept" is
// replaced, while an "Authorization" is kept. The session and version headers are left out while
// their values are empty, as on the first request.
QNetworkRequest McpHttpTransport::request() const
{
    QNetworkRequest request(m_server.url);
    for (auto it = m_server.headers.begin(); it != m_server.headers.end(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Accept", "application/json, text/event-stream");
    if (!m_sessionId.isEmpty())
        request.setRawHeader("Mcp-Session-Id", m_sessionId);
    if (!m_protocolVersion.isEmpty())
        request.setRawHeader("MCP-Protocol-Version", m_protocolVersion);
    request.setTransferTimeout(0); // a tool may take long; the client keeps its own time limits
    return request;
}

void McpHttpTransport::send(const QJsonObject &message)
{
    if (m_closing)
        return;
    QNetworkReply *reply = m_network.post(request(), QJsonDocument(message).toJson(QJsonDocument::Compact));
    follow(reply, false);
    // Once a session exists, what the server sends unasked comes on a stream of its own.
    if (!m_listenTried && message.value(QStringLiteral("method")) == QLatin1String("notifications/initialized"))
        openListening();
}

void McpHttpTransport::openListening()
{
    // Set before the attempt and not reset here, so a refused stream is not asked for again.
    m_listenTried = true;
    QNetworkRequest get = request();
    // Replaces the value from request(): only a stream is wanted here.
    get.setRawHeader("Accept", "text/event-stream");
    m_listening = m_network.get(get);
    follow(m_listening, true);
}

void McpHttpTransport::follow(QNetworkReply *reply, bool listening)
{
    // A line or an event may be spread over several readyRead signals, so each reply has its own
    // reader, shared by the handlers below and freed with them.
    auto reader = std::make_shared<EventReader>();
    // Headers arrive before the body, so the session id is known by the time a message from this
    // reply is delivered and answered. The first id received is kept.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        const QByteArray session = reply->rawHeader("Mcp-Session-Id");
        if (!session.isEmpty() && m_sessionId.isEmpty())
            m_sessionId = session;
    });
    connect(reply, &QIODevice::readyRead, this, [this, reply, reader] {
        const bool events = reply->header(QNetworkRequest::ContentTypeHeader).toString().contains(QLatin1String("event-stream"));
        const QByteArray bytes = reply->readAll();
        if (!events) {
            reader->whole += bytes;
            // The flag must be set before abort(), which makes finished() fire: that handler reads
            // it to tell this case from a network error.
            if (reader->whole.size() > maxMessageBytes) {
                reader->tooLarge = true;
                reply->abort();
            }
            return;
        }
        for (const QByteArray &line : reader->lines.feed(bytes)) {
            // A blank line ends the event. The gathered data is taken out and cleared in one step,
            // so the next event starts empty; a blank line with nothing gathered parses to no
            // object and is skipped.
            if (line.isEmpty()) {
                const QByteArray data = std::exchange(reader->data, {});
                const QJsonDocument document = QJsonDocument::fromJson(data);
                if (document.isObject() && !m_closing)
                    Q_EMIT received(document.object(), data);
                continue;
            }
            // Other fields of the stream, such as "event:" or "id:", are ignored. One leading
            // space belongs to the notation and is dropped, and several data lines are joined by a
            // line break: "data: {"a":" then "data: 1}" give one object.
            if (line.startsWith("data:")) {
                QByteArray data = line.mid(5);
                if (data.startsWith(' '))
                    data.remove(0, 1);
                if (!reader->data.isEmpty())
                    reader->data += '\n';
                reader->data += data;
                if (reader->data.size() > maxMessageBytes) {
                    reader->tooLarge = true;
                    reply->abort();
                    return;
                }
            }
        }
        if (reader->lines.overflowed()) {
            reader->tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, reader, listening] {
        // Comes before the early returns so that the reply is freed on all of them, including when
        // close() aborted it.
        reply->deleteLater();
        if (m_closing)
            return;
        // Tested ahead of the rest, because an aborted reply also carries an error and would be
        // reported as unreachable. It applies to the listening stream too.
        if (reader->tooLarge) {
            fail(QStringLiteral("Le serveur a envoyé un message de plus de %1 Mo.").arg(maxMessageBytes / (1024 * 1024)));
            return;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (listening) {
            // A server without a stream of its own answers 405: it says everything in replies.
            return;
        }
        // 202 is a plain acknowledgement without an answer, so it is no failure. A 404 has two
        // readings: with a session id the session is gone, without one there is no server at the
        // address.
        if (reply->error() != QNetworkReply::NoError && status != 202) {
            // A session the server forgot: the connection is over, and will be made again.
            fail(status == 404 && !m_sessionId.isEmpty() ? QStringLiteral("Le serveur a oublié la session.")
                                                         : networkProblem(reply));
            return;
        }
        // Stays empty for event streams, whose messages were already delivered as they came.
        if (!reader->whole.trimmed().isEmpty()) {
            const QJsonDocument document = QJsonDocument::fromJson(reader->whole);
            if (document.isObject())
                Q_EMIT received(document.object(), reader->whole);
            else if (document.isArray()) {
                // A list is delivered one message at a time, with empty raw bytes since the text
                // belongs to the whole list.
                for (const QJsonValue &value : document.array())
                    Q_EMIT received(value.toObject(), {});
            }
        }
    });
}

// Closes before emitting, so whoever hears failed() finds the transport already closed. The guard
// keeps several broken replies from reporting more than one failure.
void McpHttpTransport::fail(const QString &why)
{
    if (m_closing)
        return;
    close();
    Q_EMIT failed(why);
}

void McpHttpTransport::close()
{
    if (m_closing)
        return;
    // Must precede the aborts: they run the finished handlers, which return early on this flag
    // instead of calling fail().
    m_closing = true;
    if (m_listening)
        m_listening->abort();
    // Runs before the DELETE is created, which would otherwise be aborted with the others.
    for (QNetworkReply *reply : m_network.findChildren<QNetworkReply *>())
        reply->abort();
    // The session is ended on the server's side too; nobody waits for its answer.
    if (!m_sessionId.isEmpty()) {
        QNetworkReply *end = m_network.deleteResource(request());
        connect(end, &QNetworkReply::finished, end, &QObject::deleteLater);
    }
}
