#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <optional>

class QTcpSocket;

// One POST to the local inference server whose answer is read through a bounded buffer.
// Qt's HTTP client reads a chunked body (what llama-server streams) as fast as the server
// sends it, whatever read buffer is set, so a server sending one endless line would fill the
// memory before the parser could refuse it. Here the socket holds at most `readAhead` bytes:
// once they wait, the kernel's flow control holds the server back until the reader takes
// them. HTTP/1.1 without keep-alive: identity, Content-Length and chunked bodies.
class HttpStream : public QObject
{
    Q_OBJECT
public:
    enum class Failure { Transport, TimedOut };

    struct Request
    {
        QUrl url;
        QByteArray body;
        QByteArray apiKey; // "Authorization: Bearer …" when set
        std::chrono::milliseconds idle{0}; // no byte for this long ends it; 0: no limit
        qint64 readAhead = 1024 * 1024;
    };

    explicit HttpStream(Request request, QObject *parent = nullptr);
    ~HttpStream() override;

    // The answer's status, once its head has arrived.
    std::optional<int> status() const { return m_status; }
    // Up to `most` bytes of the body, decoded; empty while none are there.
    QByteArray read(qint64 most);
    // After finished(): why it ended early, if it did.
    std::optional<Failure> failure() const { return m_failure; }
    bool isFinished() const { return m_finished; }
    // Closes the connection now; no signal follows.
    void abort();

    // The longest head and chunk-size line accepted.
    static constexpr qsizetype longestHead = 64 * 1024;
    static constexpr qsizetype longestChunkLine = 1024;

Q_SIGNALS:
    void headReceived();
    void readyRead();
    // The body is complete, the connection closed, or it failed (failure()); sent once, from
    // the event loop.
    void finished();

private:
    enum class Body { Head, Identity, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, Done };

    void onReadyRead();
    void onClosed();
    bool readHead();
    std::optional<QByteArray> line(qsizetype longest);
    void fail(Failure failure);
    void end();

    QTcpSocket *m_socket;
    QTimer m_idle;
    Body m_body = Body::Head;
    QByteArray m_head;
    qint64 m_left = 0; // of the Content-Length or of the current chunk
    std::optional<int> m_status;
    std::optional<Failure> m_failure;
    bool m_finished = false;
};
