#pragma once

#include "machines/MachineInfo.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QLocalServer;
class QSslConfiguration;
class QSslServer;
class QSslSocket;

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
// In place of the line about itself, the sharing end may say why it takes no session now:
// {"refused":"Partage interrompu : …"}.
QByteArray refusalLine(const QString &reason);
// The reason of such a line; no value when the line is not one.
std::optional<QString> refusalFrom(QByteArrayView line);

} // namespace MachineLink

// The sharing side: accepts paired peers on the chosen address and forwards each session to
// the RPC worker's Unix socket. A peer address that fails five handshakes within a minute is
// refused for a minute.
class ShareListener : public QObject
{
    Q_OBJECT
public:
    // `workerSocket`: the path of the worker's Unix socket.
    ShareListener(const QString &code, const QString &workerSocket, QObject *parent = nullptr);
    ~ShareListener() override;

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

    static constexpr int failuresBeforeBlock = 5;

Q_SIGNALS:
    // A peer that could not open a session (wrong code, other version, blocked): for the log.
    void refused(const QString &address, const QString &reason);

private:
    void accept();
    void noteFailure(const QHostAddress &address, const QString &reason);
    bool blocked(const QHostAddress &address) const;

    QSslServer *m_server;
    QByteArray m_key;
    QString m_workerSocket;
    QByteArray m_hello;
    QString m_refusal;
    std::function<MachineInfo()> m_info;
    QHash<QString, QList<QDateTime>> m_failures;
};

// The using side: a Unix socket in the user's private SocketFolder for llama-server's "--rpc"
// ("unix:/path"), each connection to which is carried over the link to one sharing computer.
// The socket goes with the forwarder.
class MachineForwarder : public QObject
{
    Q_OBJECT
public:
    enum class State { Unknown, Connected, Unreachable, CodeRefused, VersionDiffers, Refused };

    MachineForwarder(const QString &host, quint16 port, const QString &code, const QString &identity,
                     QObject *parent = nullptr);
    ~MachineForwarder() override;

    bool listen();
    // What llama-server's "--rpc" takes: "unix:/path/to/socket"; empty before listen().
    QString endpoint() const;
    // "Connectée", "Injoignable", "Code refusé", "Version différente", "Refusée".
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
