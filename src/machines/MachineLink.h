#pragma once

#include "machines/MachineInfo.h"
#include "machines/PeerThrottle.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QIODevice;
class QLocalServer;
class QSslConfiguration;
class QSslSocket;
class QTcpServer;
class QTcpSocket;
class QTimer;

// The encrypted link between two of the user's computers, in front of llama.cpp's RPC worker
// (which has no authentication of its own and must never face a network, nor another account
// of either computer: the worker and the forwarders are Unix sockets in the user's private
// SocketFolder). TLS with a key
// derived from the pairing code: a peer without the code fails the handshake, before any byte
// reaches the worker, and a passive listener learns nothing. Right after the handshake both
// ends say which Nimbrel and which RPC protocol they speak; a mismatch ends the link. When they
// match, the sharing end adds one line about itself (MachineInfo) before the worker's bytes.
namespace MachineLink {

// The engine's RPC protocol, which changes with the llama.cpp it is built from.
inline constexpr const char *rpcProtocol = "ggml-rpc-80fb11a";
// TLS 1.2 with ephemeral keys authenticated by the pre-shared key (ECDHE-PSK): each session
// has keys of its own, so a code learned later does not open what was recorded before.
QSslConfiguration configuration();
// "NIMBREL-RPC <version> <protocol>\n"
QByteArray hello(const QByteArray &version, const QByteArray &protocol = rpcProtocol);
QString versionRefusal();
// Said instead of the line about itself while the worker serves another computer (it serves
// one at a time).
inline constexpr const char *busyLine = "NIMBREL-BUSY\n";
QString busyText();
// A random name for this computer's end of the link, sent in clear in the handshake: it tells
// the sharing side which sessions are one computer's, and nothing about the user.
QByteArray newIdentity();
// The longest a new connection may take to finish its handshake and say hello.
inline constexpr std::chrono::seconds handshakeDeadline{5};

// The longest hello line, its "\n" included.
inline constexpr qsizetype longestHello = 128;
// One line of at most `longest` bytes from what `socket` received, once it is all there: none
// while it is incomplete, an empty one when more than `longest` bytes came without a line break.
std::optional<QByteArray> readLine(QIODevice *socket, qsizetype longest = longestHello);

// The sharing end's first words as the using end reads them, as they arrive: its hello, then,
// when the hello is ours, the line about itself.
struct Greeting
{
    std::optional<bool> helloMatches;
    std::optional<MachineInfo> info;
    bool busy = false; // the worker serves another computer
    std::optional<QString> refusal; // why the machine takes no session, when it said so

    // True once the greeting is complete (or refused); `info` is then set when it was ours.
    bool read(QIODevice *socket, const QByteArray &hello);
    // Until the greeting is read, the socket holds no more than its two lines could take.
    static constexpr qint64 longest = longestHello + MachineInfo::longestLine + 1;
};

// In place of the line about itself, the sharing end may say why it takes no session now:
// {"refused":"Partage interrompu : …"}.
QByteArray refusalLine(const QString &reason);
// The reason of such a line; no value when the line is not one.
std::optional<QString> refusalFrom(QByteArrayView line);

} // namespace MachineLink

// The sharing side: accepts paired peers on the chosen address and forwards each session to
// the RPC worker's Unix socket.
//
// Nothing a peer does stops it accepting: connections are taken from the system as they come
// and their handshakes run here, each with a deadline (handshakeDeadline, hello included);
// an address holds at most `handshakesPerAddress` connections before their hello, its oldest
// one making way for a new one, and all addresses together `handshakesAtMost`. An address that
// fails handshakes waits a little longer before each new one (PeerThrottle), before any
// handshake work. A session past its hello may be quiet for as long as its computer wants (a
// loaded model waits for the next question): TCP keepalive ends it when the peer is gone.
class ShareListener : public QObject
{
    Q_OBJECT
public:
    // `workerSocket`: the path of the worker's Unix socket.
    ShareListener(const QString &code, const QString &workerSocket, QObject *parent = nullptr);
    ~ShareListener() override;

    // "::" (any IPv6 address) takes IPv4 peers too, as the addresses shown for it say.
    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const;
    // A new code: the old one opens nothing any more, and the sessions it opened end.
    void setCode(const QString &code);
    int sessionCount() const;
    // What this computer says of itself to each paired peer, asked at each session.
    void setInfo(std::function<MachineInfo()> info) { m_info = std::move(info); }
    // For tests: what this end says it is.
    void setHello(const QByteArray &hello) { m_hello = hello; }
    // While not empty, a paired peer is told this after the hello, instead of the line about
    // this computer, and its session ends: the worker is not there to serve it.
    void setRefusal(const QString &reason) { m_refusal = reason; }

    static constexpr int handshakesPerAddress = 4;
    static constexpr int handshakesAtMost = 128;

Q_SIGNALS:
    // A peer that could not open a session (wrong code, other version, busy): for the log.
    void refused(const QString &address, const QString &reason);

private:
    void incoming(qintptr descriptor);
    void handshake(QSslSocket *session);
    void greet(QSslSocket *session, QTimer *deadline);
    void openSession(QSslSocket *session);
    void noteFailure(const QString &address, const QString &reason);
    // Whether a computer other than `identity` holds the worker.
    bool busyFor(const QByteArray &identity) const;

    QTcpServer *m_server;
    QByteArray m_key;
    QString m_workerSocket;
    QByteArray m_hello;
    QString m_refusal;
    std::function<MachineInfo()> m_info;
    // The connections before their hello, oldest first.
    QList<QPointer<QSslSocket>> m_pending;
    QHash<QString, PeerRecord> m_peers;
};

// The using side: a Unix socket in the user's private SocketFolder for llama-server's "--rpc"
// ("unix:/path"), each connection to which is carried over the link to one sharing computer.
// The socket goes with the forwarder.
class MachineForwarder : public QObject
{
    Q_OBJECT
public:
    enum class State { Unknown, Connected, Unreachable, CodeRefused, VersionDiffers, Busy, Refused };

    // `identity`: this computer's end of the link (MachineLink::newIdentity()), the same for
    // all its forwarders.
    MachineForwarder(const QString &host, quint16 port, const QString &code, const QString &identity,
                     QObject *parent = nullptr);
    ~MachineForwarder() override;

    bool listen();
    // What llama-server's "--rpc" takes: "unix:/path/to/socket"; empty before listen().
    QString endpoint() const;
    // "Connectée", "Injoignable", "Code refusé", "Version différente", "Refusée" and
    // "Cette machine sert déjà un autre ordinateur.".
    static QString stateText(State state);
    // Opens a session and closes it: whether the machine can be used now, and what it said of
    // itself (`info`).
    QCoro::Task<State> probe();
    // What the machine said of itself in the last session; empty before.
    const MachineInfo &info() const { return m_info; }
    // Why the machine took no session, when it said so (State::Refused).
    const QString &refusal() const { return m_refusal; }
    void setHello(const QByteArray &hello) { m_hello = hello; }

Q_SIGNALS:
    // A session ended from the other side while llama-server still held it: the machine went
    // away (switched off, network lost, sharing stopped).
    void linkLost();

private:
    void accept();
    QSslSocket *open();

    QLocalServer *m_local;
    QString m_host;
    quint16 m_port;
    QByteArray m_key;
    QByteArray m_identity;
    QByteArray m_hello;
    MachineInfo m_info;
    QString m_refusal;
};
