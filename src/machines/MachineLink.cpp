#include "machines/MachineLink.h"

#include "machines/PairingCode.h"
#include "machines/SocketFolder.h"

#include <QCoroTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSslConfiguration>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslServer>
#include <QSslSocket>

#include <memory>

namespace {

constexpr qsizetype longestHello = 128;
constexpr std::chrono::seconds helloWait{10};

QByteArray keyOf(const QString &code)
{
    const std::optional<QString> normalized = PairingCode::normalize(code);
    return normalized ? PairingCode::key(*normalized) : QByteArray();
}

// The two kinds of socket a link joins: the TLS link (a QAbstractSocket) and a Unix socket
// towards the worker or llama-server (a QLocalSocket).
template <typename Slot>
QMetaObject::Connection onDisconnected(QIODevice *socket, const QObject *context, Slot slot)
{
    if (auto *local = qobject_cast<QLocalSocket *>(socket))
        return QObject::connect(local, &QLocalSocket::disconnected, context, std::move(slot));
    return QObject::connect(static_cast<QAbstractSocket *>(socket), &QAbstractSocket::disconnected, context, std::move(slot));
}

bool isUnconnected(const QIODevice *socket)
{
    if (const auto *local = qobject_cast<const QLocalSocket *>(socket))
        return local->state() == QLocalSocket::UnconnectedState;
    return static_cast<const QAbstractSocket *>(socket)->state() == QAbstractSocket::UnconnectedState;
}

// Closes once what is waiting has been written.
void closeAfterWriting(QIODevice *socket)
{
    if (auto *local = qobject_cast<QLocalSocket *>(socket))
        local->disconnectFromServer();
    else
        static_cast<QAbstractSocket *>(socket)->disconnectFromHost();
}

// Bytes of one side written to the other as they come; either end closing closes both (after
// what is left has gone across). Bytes that arrived before the pipe was made are passed first.
// Little waits to be encrypted at a time: megabytes queued in front of TLS get copied over and
// over (OpenSSL's memory buffers move what is left on every record).
void pipe(QIODevice *a, QIODevice *b)
{
    constexpr qint64 piece = 128 * 1024;
    constexpr qint64 mostWaiting = 512 * 1024;
    constexpr qint64 readAhead = 4 * 1024 * 1024;
    // The RPC protocol is many small requests, each waiting for its answer: Nagle's delay on
    // any of the hops would hold every one of them back.
    for (QIODevice *socket : {a, b}) {
        if (auto *network = qobject_cast<QAbstractSocket *>(socket))
            network->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    const auto waiting = [](QIODevice *socket) {
        const auto *link = qobject_cast<QSslSocket *>(socket);
        return socket->bytesToWrite() + (link ? link->encryptedBytesToWrite() : 0);
    };
    const auto forward = [waiting](QIODevice *from, QIODevice *to) {
        // A plain side reads a few megabytes ahead at most: the kernel's flow control then
        // paces its sender (llama-server uploads far faster than a network carries).
        if (auto *local = qobject_cast<QLocalSocket *>(from))
            local->setReadBufferSize(readAhead);
        const auto move = [from, to, waiting] {
            while (from->bytesAvailable() > 0 && waiting(to) < mostWaiting)
                to->write(from->read(piece));
        };
        QObject::connect(from, &QIODevice::readyRead, to, move);
        QObject::connect(to, &QIODevice::bytesWritten, from, move);
        if (auto *link = qobject_cast<QSslSocket *>(to))
            QObject::connect(link, &QSslSocket::encryptedBytesWritten, from, move);
        onDisconnected(from, to, [from, to] {
            if (to->isOpen())
                to->write(from->readAll());
            closeAfterWriting(to);
        });
        move();
    };
    forward(a, b);
    forward(b, a);
}

// `owner` and the socket it carries bytes to go once both are closed: the end that closes
// first hands what is left to the other, which must live to write it out.
void deleteWhenBothClosed(QIODevice *owner, QIODevice *other)
{
    const auto check = [owner, other] {
        if (isUnconnected(owner) && isUnconnected(other))
            owner->deleteLater();
    };
    onDisconnected(owner, owner, check);
    onDisconnected(other, owner, check);
}

// One line of at most `longest` bytes, read once it is there.
std::optional<QByteArray> readLine(QIODevice *socket, qsizetype longest = longestHello)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > longest)
            return QByteArray(); // no line where one belongs: refused
        return std::nullopt;
    }
    return socket->readLine(longest + 1);
}

// The sharing end's first words, read as they come: its hello, then, when the hello is ours,
// the line about itself.
struct Greeting
{
    std::optional<bool> helloMatches;
    std::optional<MachineInfo> info;
    std::optional<QString> refusal; // why the machine takes no session, when it said so

    // True once the greeting is complete (or refused); `info` is then set when it was ours.
    bool read(QIODevice *socket, const QByteArray &hello)
    {
        if (!helloMatches) {
            const std::optional<QByteArray> line = readLine(socket);
            if (!line)
                return false;
            helloMatches = *line == hello;
            if (!*helloMatches)
                return true;
        }
        const std::optional<QByteArray> line = readLine(socket, MachineInfo::longestLine);
        if (!line)
            return false;
        info = MachineInfo::fromLine(*line);
        if (!info)
            refusal = MachineLink::refusalFrom(*line);
        return true;
    }
};

} // namespace

namespace MachineLink {

QSslConfiguration configuration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2);
    configuration.setCiphers(QStringLiteral("ECDHE-PSK-CHACHA20-POLY1305"));
    // No certificate: the pre-shared key is what authenticates both ends.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

QByteArray hello(const QByteArray &version, const QByteArray &protocol)
{
    return "NIMBREL-RPC " + version + ' ' + protocol + '\n';
}

QString versionRefusal()
{
    return QStringLiteral("Version différente : mettez Nimbrel à jour sur les deux machines");
}

namespace {
constexpr qsizetype longestRefusal = 500;
}

QByteArray refusalLine(const QString &reason)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("refused"), reason.left(longestRefusal)}}).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QString> refusalFrom(QByteArrayView line)
{
    if (line.size() > MachineInfo::longestLine)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(line.trimmed().toByteArray());
    const QJsonValue reason = document.object().value(QStringLiteral("refused"));
    if (!document.isObject() || !reason.isString() || reason.toString().trimmed().isEmpty())
        return std::nullopt;
    return reason.toString().left(longestRefusal);
}

} // namespace MachineLink

// ---------------------------------------------------------------------------------------

ShareListener::ShareListener(const QString &code, const QString &workerSocket, QObject *parent)
    : QObject(parent)
    , m_server(new QSslServer(this))
    , m_key(keyOf(code))
    , m_workerSocket(workerSocket)
    , m_hello(MachineLink::hello(NIMBREL_VERSION))
{
    m_server->setSslConfiguration(MachineLink::configuration());
    m_server->setHandshakeTimeout(int(std::chrono::milliseconds(helloWait).count()));
    connect(m_server, &QSslServer::preSharedKeyAuthenticationRequired, this,
            [this](QSslSocket *, QSslPreSharedKeyAuthenticator *authenticator) { authenticator->setPreSharedKey(m_key); });
    connect(m_server, &QSslServer::errorOccurred, this, [this](QSslSocket *socket, QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::SslHandshakeFailedError)
            noteFailure(socket->peerAddress(), QStringLiteral("code refusé"));
    });
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &ShareListener::accept);
}

ShareListener::~ShareListener() = default;

bool ShareListener::listen(const QHostAddress &address, quint16 port)
{
    return m_server->listen(address, port);
}

quint16 ShareListener::port() const
{
    return m_server->serverPort();
}

void ShareListener::setCode(const QString &code)
{
    m_key = keyOf(code);
    for (QSslSocket *session : findChildren<QSslSocket *>())
        session->abort();
}

int ShareListener::sessionCount() const
{
    return int(findChildren<QSslSocket *>().size());
}

bool ShareListener::blocked(const QHostAddress &address) const
{
    const QList<QDateTime> failures = m_failures.value(address.toString());
    return failures.size() >= failuresBeforeBlock && failures.last().secsTo(QDateTime::currentDateTimeUtc()) < 60;
}

void ShareListener::noteFailure(const QHostAddress &address, const QString &reason)
{
    QList<QDateTime> &failures = m_failures[address.toString()];
    const QDateTime now = QDateTime::currentDateTimeUtc();
    failures.removeIf([&now](const QDateTime &when) { return when.secsTo(now) >= 60; });
    failures << now;
    Q_EMIT refused(address.toString(), reason);
}

void ShareListener::accept()
{
    while (auto *session = qobject_cast<QSslSocket *>(m_server->nextPendingConnection())) {
        session->setParent(this);
        auto alone = std::make_shared<QMetaObject::Connection>(
            connect(session, &QAbstractSocket::disconnected, session, &QObject::deleteLater));
        if (blocked(session->peerAddress())) {
            Q_EMIT refused(session->peerAddress().toString(), QStringLiteral("trop d'essais"));
            session->abort();
            session->deleteLater();
            continue;
        }
        // The peer's hello first; the worker is reached only after it.
        auto waiting = std::make_shared<QMetaObject::Connection>();
        *waiting = connect(session, &QIODevice::readyRead, this, [this, session, waiting, alone] {
            const std::optional<QByteArray> line = readLine(session);
            if (!line)
                return;
            disconnect(*waiting);
            session->write(m_hello);
            if (*line != m_hello) {
                noteFailure(session->peerAddress(), MachineLink::versionRefusal());
                session->disconnectFromHost();
                return;
            }
            if (!m_refusal.isEmpty()) {
                session->write(MachineLink::refusalLine(m_refusal));
                Q_EMIT refused(session->peerAddress().toString(), m_refusal);
                session->disconnectFromHost();
                return;
            }
            session->write(m_info ? m_info().toLine() : MachineInfo{}.toLine());
            auto *worker = new QLocalSocket(session);
            disconnect(*alone);
            deleteWhenBothClosed(session, worker);
            connect(worker, &QLocalSocket::connected, session, [session, worker] { pipe(session, worker); });
            // A peer gone before the worker answered: the worker's connection goes too.
            connect(session, &QAbstractSocket::disconnected, worker, [session, worker] {
                if (worker->state() != QLocalSocket::ConnectedState) {
                    worker->abort();
                    session->deleteLater();
                }
            });
            // A worker that cannot be reached ends the session; once connected, the pipe passes
            // on what is left before it closes (the error that comes with a close comes first).
            connect(worker, &QLocalSocket::errorOccurred, session, [session](QLocalSocket::LocalSocketError error) {
                if (error != QLocalSocket::PeerClosedError)
                    session->disconnectFromHost();
            });
            worker->connectToServer(m_workerSocket);
        });
    }
}

// ---------------------------------------------------------------------------------------

MachineForwarder::MachineForwarder(const QString &host, quint16 port, const QString &code, const QString &identity,
                                   QObject *parent)
    : QObject(parent)
    , m_local(new QLocalServer(this))
    , m_host(host)
    , m_port(port)
    , m_key(keyOf(code))
    , m_identity(identity.toUtf8())
    , m_hello(MachineLink::hello(NIMBREL_VERSION))
{
    connect(m_local, &QLocalServer::newConnection, this, &MachineForwarder::accept);
}

MachineForwarder::~MachineForwarder() = default; // the server removes its socket as it closes

bool MachineForwarder::listen()
{
    const QString path = SocketFolder::newSocket(QStringLiteral("link"));
    if (path.isEmpty())
        return false;
    QFile::remove(path); // a socket left by an earlier process of the same number
    // Bound where it stays (Qt's access options bind elsewhere and rename): the folder keeps
    // other accounts out, and the socket is made the user's only as well.
    return m_local->listen(path) && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

QString MachineForwarder::endpoint() const
{
    return m_local->isListening() ? QStringLiteral("unix:") + m_local->fullServerName() : QString();
}

QString MachineForwarder::stateText(State state)
{
    switch (state) {
    case State::Connected:
        return QStringLiteral("Connectée");
    case State::Unreachable:
        return QStringLiteral("Injoignable");
    case State::CodeRefused:
        return QStringLiteral("Code refusé");
    case State::VersionDiffers:
        return QStringLiteral("Version différente");
    case State::Refused:
        return QStringLiteral("Refusée");
    case State::Unknown:
        break;
    }
    return {};
}

QSslSocket *MachineForwarder::open()
{
    auto *link = new QSslSocket(this);
    link->setSslConfiguration(MachineLink::configuration());
    connect(link, &QSslSocket::preSharedKeyAuthenticationRequired, link, [this](QSslPreSharedKeyAuthenticator *authenticator) {
        authenticator->setIdentity(m_identity);
        authenticator->setPreSharedKey(m_key);
    });
    connect(link, &QSslSocket::encrypted, link, [this, link] { link->write(m_hello); });
    link->connectToHostEncrypted(m_host, m_port);
    return link;
}

void MachineForwarder::accept()
{
    while (QLocalSocket *local = m_local->nextPendingConnection()) {
        QSslSocket *link = open();
        local->setParent(link);
        deleteWhenBothClosed(link, local);
        // Until the link carries bytes, its end (machine gone, code refused, other version) is
        // llama-server's end too; from then on the pipe passes on what is left first.
        auto piped = std::make_shared<bool>(false);
        const auto endBeforePipe = [link, local, piped] {
            if (*piped)
                return;
            local->abort();
            link->abort();
            link->deleteLater();
        };
        connect(link, &QAbstractSocket::errorOccurred, link, endBeforePipe);
        connect(link, &QAbstractSocket::disconnected, link, endBeforePipe);
        connect(local, &QLocalSocket::disconnected, link, [link, piped] {
            if (!*piped)
                link->disconnectFromHost();
        });
        // llama-server's bytes wait in the local socket until the link has said hello.
        auto waiting = std::make_shared<QMetaObject::Connection>();
        auto greeting = std::make_shared<Greeting>();
        *waiting = connect(link, &QIODevice::readyRead, link, [this, link, local, waiting, greeting, piped] {
            if (!greeting->read(link, m_hello))
                return;
            disconnect(*waiting);
            if (!greeting->info) {
                link->disconnectFromHost();
                return;
            }
            // Before the pipe, whose own handler closes the local side at once.
            connect(link, &QAbstractSocket::disconnected, this, [this, local] {
                if (local->state() == QLocalSocket::ConnectedState)
                    Q_EMIT linkLost();
            });
            *piped = true;
            pipe(local, link);
        });
    }
}

QCoro::Task<MachineForwarder::State> MachineForwarder::probe()
{
    QPointer<QSslSocket> link = open();
    // The hello, a handshake failure or an unreachable machine ends the wait.
    struct Outcome
    {
        std::optional<State> state;
    };
    auto outcome = std::make_shared<Outcome>();
    auto greeting = std::make_shared<Greeting>();
    QObject::connect(link, &QIODevice::readyRead, link, [this, link, outcome, greeting] {
        if (!outcome->state && greeting->read(link, m_hello)) {
            outcome->state = greeting->info ? State::Connected : greeting->refusal ? State::Refused : State::VersionDiffers;
            if (greeting->info)
                m_info = *greeting->info;
            m_refusal = greeting->refusal.value_or(QString());
            link->disconnectFromHost();
        }
    });
    QObject::connect(link, &QAbstractSocket::errorOccurred, link, [link, outcome](QAbstractSocket::SocketError error) {
        if (!outcome->state)
            outcome->state = error == QAbstractSocket::SslHandshakeFailedError ? State::CodeRefused : State::Unreachable;
    });
    // Looked at every tenth of a second, for as long as a hello may take.
    for (std::chrono::milliseconds waited{0}; link && !outcome->state && waited < helloWait; waited += std::chrono::milliseconds(100)) {
        QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(100));
        co_await std::move(pause);
    }
    if (link)
        link->deleteLater();
    co_return outcome->state.value_or(State::Unreachable);
}
