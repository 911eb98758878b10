#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests: it runs in the test's own thread and event
// loop, answers one request per connection ("Connection: close"), and can shape a body the way
// real servers and networks misbehave: streamed in small pieces with pauses, without a length,
// or cut off part-way. Everything is written as the socket drains, so a body of any size never
// sits in memory.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QTimer;

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// One request as it arrived.
struct HttpRequest
{
    QByteArray method;
    QByteArray target;      // path and query exactly as sent, still percent-encoded
    HttpHeaders headers;    // in arrival order, names as sent
    QByteArray body;        // read according to Content-Length
    QStringList captures;   // capture groups of the route pattern that matched, if any

    QString path() const;   // percent-decoded, without the query
    QUrlQuery query() const;
    QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
    bool hasHeader(const QByteArray &name) const;
};

// How a body goes out. The defaults send it whole, with its length, as fast as the socket drains.
struct BodyOptions
{
    bool omitContentLength = false; // no Content-Length header: the body ends when the connection closes
    // Close the connection after this many body bytes (>= 0): they are delivered, and the close
    // follows a moment later. QNetworkAccessManager does not always report such a reply as an
    // error, even with a Content-Length: a client must compare the bytes it got with the length.
    qint64 cutAfter = -1;
    qint64 chunkSize = 0;           // bytes per write; 0 means 64 KiB
    int chunkDelayMs = 0;           // pause between two writes (each write is flushed)
};

// A scripted misbehaviour for one path, applied before (status, redirect, close) or on top of
// (body options) whatever the route would answer. Fields left at their defaults do nothing.
struct Fault
{
    int status = 0;                 // answer this status with a short JSON error body
    // Answer 302 with this Location ("/path" is made absolute). The "= {}" lets designated
    // initialisers leave it out without a -Wmissing-field-initializers warning.
    QByteArray redirectTo = {};
    bool closeWithoutAnswer = false; // read the request, then close the connection without a word
    // As in BodyOptions, overriding the route's own.
    bool omitContentLength = false;
    qint64 cutAfter = -1;
    qint64 chunkSize = 0;
    int chunkDelayMs = 0;
    int times = 0;                  // apply to the first `times` requests only, then serve normally; 0: always
    // On the first request it applies to: once that answer is under way, refuse every new
    // connection for this long (a link that goes down mid-transfer).
    int refuseForMs = 0;
};

Q_DECLARE_METATYPE(HttpRequest)
Q_DECLARE_METATYPE(BodyOptions)
Q_DECLARE_METATYPE(Fault)

class FakeHttpServer;

// The answer to one request: the connection itself. A handler may answer at once or keep a
// QPointer to it and answer later; it is deleted when the connection closes.
class HttpResponder : public QObject
{
    Q_OBJECT

public:
    // Produces the next piece of a body, at most `maxBytes` long; empty at the end.
    using Source = std::function<QByteArray(qint64 maxBytes)>;

    ~HttpResponder() override;

    const HttpRequest &request() const { return m_request; }
    bool hasAnswered() const { return m_state != State::Waiting; }

    void send(int status, const QByteArray &body, const HttpHeaders &headers = {}, BodyOptions options = {});
    void sendJson(int status, const QByteArray &json, BodyOptions options = {});
    // Each chunk is written (and flushed) on its own, `options.chunkDelayMs` after the previous one.
    void sendChunks(int status, const QList<QByteArray> &chunks, const HttpHeaders &headers = {},
                    BodyOptions options = {});
    // A body of `size` bytes (-1: unknown, implies no Content-Length) produced piece by piece.
    void sendSource(int status, qint64 size, Source source, const HttpHeaders &headers = {}, BodyOptions options = {});
    // A file from disk, read in pieces as the socket drains. 404 when it cannot be opened.
    void sendFile(int status, const QString &localPath, const HttpHeaders &headers = {}, BodyOptions options = {});
    void redirect(const QByteArray &location, int status = 302);
    // Drops the connection at once without answering (the client sees the connection closed).
    void closeWithoutAnswer();

Q_SIGNALS:
    // The whole answer was handed to the socket (or cut as asked) and the connection is closing.
    void finished();
    // The client closed the connection before the answer was complete.
    void clientDisconnected();

private:
    friend class FakeHttpServer;
    enum class State { Reading, Waiting, Body, Closing };

    HttpResponder(QTcpSocket *socket, FakeHttpServer *server);

    void onReadyRead();
    void onDisconnected();
    void pump();
    void startBody(int status, const HttpHeaders &headers, qint64 size, Source source, BodyOptions options,
                   bool explicitChunks);
    void close(bool linger = false);
    void closeWhenDrained();

    FakeHttpServer *m_server;
    QTcpSocket *m_socket;
    State m_state = State::Reading;
    QByteArray m_buffer;
    HttpRequest m_request;
    BodyOptions m_forced;          // the fault's body options, which override the handler's
    Source m_source;
    BodyOptions m_options;
    bool m_explicitChunks = false;
    qint64 m_sent = 0;
    bool m_pausing = false;
    bool m_pumping = false;
    bool m_disconnectedByUs = false;
    bool m_lingering = false;
    QTimer *m_pause = nullptr;
};

class FakeHttpServer : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<void(const HttpRequest &, HttpResponder *)>;

    // Listens on 127.0.0.1 at `port` (0: a free port chosen by the system).
    explicit FakeHttpServer(quint16 port = 0, QObject *parent = nullptr);
    ~FakeHttpServer() override;

    bool isListening() const;
    quint16 port() const;
    QUrl baseUrl() const;                          // http://127.0.0.1:PORT
    QUrl url(const QString &pathAndQuery) const;   // baseUrl + "/path?query"

    // Routes are tried in the order added; an empty method matches any. The regular expression
    // must match the whole decoded path; its capture groups land in HttpRequest::captures.
    // A request no route takes is answered 404.
    void route(const QByteArray &method, const QString &exactPath, Handler handler);
    void route(const QByteArray &method, const QRegularExpression &pathPattern, Handler handler);

    // Faults are keyed by the decoded path, any method. Setting one resets its counter.
    void setFault(const QString &path, const Fault &fault);
    void clearFault(const QString &path);
    void clearFaults();

    QList<HttpRequest> requests() const { return m_requests; }
    int requestCount(const QString &path) const;   // requests received for this decoded path
    void clearRequests() { m_requests.clear(); }

    int openConnections() const;
    // Stops listening for `duration`, then listens again on the same port: connections in
    // between are refused, as by a computer whose link is down.
    void refuseConnections(std::chrono::milliseconds duration);
    // The most bytes ever waiting in one socket's write buffer: stays near the pump's threshold
    // whatever the body size, which is what "streamed, not held in memory" means here.
    qint64 largestWriteBacklog() const { return m_largestBacklog; }

Q_SIGNALS:
    void requestReceived(const HttpRequest &request);
    // The client went away before its answer was complete (the request that it had sent).
    void clientDisconnected(const HttpRequest &request);

private:
    friend class HttpResponder;
    struct Route
    {
        QByteArray method;
        QRegularExpression pattern;
        Handler handler;
    };
    struct ScriptedFault
    {
        Fault fault;
        int used = 0;
    };

    void dispatch(HttpResponder *responder);
    void noteBacklog(qint64 bytes);

    QTcpServer *m_server;
    quint16 m_port = 0;
    std::vector<Route> m_routes;
    QHash<QString, ScriptedFault> m_faults;
    QList<HttpRequest> m_requests;
    qint64 m_largestBacklog = 0;
};
