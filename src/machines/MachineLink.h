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

class QIODevice;
class QSslConfiguration;
class QSslServer;
class QSslSocket;
class QTcpServer;
class QTcpSocket;

// The encrypted link between two of the user's computers, in front of llama.cpp's RPC worker
// (which has no authentication of its own and must never face a network). TLS with a key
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

    // True once the greeting is complete (or refused); `info` is then set when it was ours.
    bool read(QIODevice *socket, const QByteArray &hello);
};

} // namespace MachineLink

// The sharing side: accepts paired peers on the chosen address and forwards each session to
// the RPC worker on 127.0.0.1. A peer address that fails five handshakes within a minute is
// refused for a minute.
class ShareListener : public QObject
{
    Q_OBJECT
public:
    ShareListener(const QString &code, quint16 workerPort, QObject *parent = nullptr);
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
    quint16 m_workerPort;
    QByteArray m_hello;
    std::function<MachineInfo()> m_info;
    QHash<QString, QList<QDateTime>> m_failures;
};

// The using side: a port on 127.0.0.1 for llama-server's "--rpc", each connection to which is
// carried over the link to one sharing computer.
class MachineForwarder : public QObject
{
    Q_OBJECT
public:
    enum class State { Unknown, Connected, Unreachable, CodeRefused, VersionDiffers };

    MachineForwarder(const QString &host, quint16 port, const QString &code, const QString &identity,
                     QObject *parent = nullptr);
    ~MachineForwarder() override;

    bool listen();
    quint16 localPort() const;
    // "Connectée", "Injoignable", "Code refusé", "Version différente".
    static QString stateText(State state);
    // Opens a session and closes it: whether the machine can be used now, and what it said of
    // itself (`info`).
    QCoro::Task<State> probe();
    // What the machine said of itself in the last session; empty before.
    const MachineInfo &info() const { return m_info; }
    void setHello(const QByteArray &hello) { m_hello = hello; }

Q_SIGNALS:
    // A session ended from the other side while llama-server still held it: the machine went
    // away (switched off, network lost, sharing stopped).
    void linkLost();

private:
    void accept();
    QSslSocket *open();

    QTcpServer *m_local;
    QString m_host;
    quint16 m_port;
    QByteArray m_key;
    QByteArray m_identity;
    QByteArray m_hello;
    MachineInfo m_info;
};
