#include "machines/MachineLink.h"

#include "machines/PairingCode.h"
#include "machines/SocketFolder.h"

#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QSslConfiguration>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>
#include <QTimer>

#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long the using side waits for a session's first words: an address that failed before
// waits up to PeerThrottle::longestWait, then has handshakeDeadline for its handshake.
constexpr std::chrono::seconds helloWait{10};
// The longest reason a sharing computer gives for taking no session.
constexpr qsizetype longestRefusal = 500;

// What the sharing side notes on each connection.
constexpr const char *addressProperty = "nimbrelPeer";     // its address, as PeerThrottle keys it
constexpr const char *identityProperty = "nimbrelIdentity"; // the name its end gave in the handshake
constexpr const char *atWorkerProperty = "nimbrelAtWorker"; // past its hello, carried to the worker

qint64 monotonicNow()
{
    return QDeadlineTimer::current().deadline();
}

// A peer's address, one key whatever the family it came in by: IPv4 peers of a listener on
// both families arrive as "::ffff:a.b.c.d".
QString addressKey(const QHostAddress &address)
{
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4).toString() : address.toString();
}

// A peer that vanishes without closing (switched off, network gone) is found out within about
// a minute and a half, however quiet its session is meant to be: probes after 30 s of
// silence, three unanswered ones end it, as does data left unacknowledged for a minute.
void keepAlive(QAbstractSocket *socket)
{
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const int descriptor = int(socket->socketDescriptor());
    if (descriptor < 0)
        return;
    const int idle = 30;
    const int interval = 10;
    const int probes = 3;
    const unsigned int unacknowledged = 60'000;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof(unacknowledged));
}

// Takes each connection from the system as it comes, never holding one as pending: Qt's
// QSslServer counts connections still in their handshake against its pending limit and stops
// accepting when they reach it, which anyone could do on purpose.
class Acceptor : public QTcpServer
{
public:
    using QTcpServer::QTcpServer;
    std::function<void(qintptr)> take;

protected:
    void incomingConnection(qintptr descriptor) override { take(descriptor); }
};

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

} // namespace

namespace MachineLink {

std::optional<QByteArray> readLine(QIODevice *socket, qsizetype longest)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > longest)
            return QByteArray(); // no line where one belongs: refused
        return std::nullopt;
    }
    // Cut at the bound, a longer line is no line either, whether or not its end had come.
    const QByteArray line = socket->readLine(longest + 1);
    return line.endsWith('\n') && line.size() <= longest ? line : QByteArray();
}

bool Greeting::read(QIODevice *socket, const QByteArray &hello)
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
    busy = *line == busyLine;
    info = MachineInfo::fromLine(*line);
    if (!info && !busy)
        refusal = refusalFrom(*line);
    return true;
}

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

QString busyText()
{
    return QStringLiteral("Cette machine sert déjà un autre ordinateur.");
}

QByteArray newIdentity()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char *>(words), sizeof(words)).toHex();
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
    , m_server(new Acceptor(this))
    , m_key(keyOf(code))
    , m_workerSocket(workerSocket)
    , m_hello(MachineLink::hello(NIMBREL_VERSION))
{
    static_cast<Acceptor *>(m_server)->take = [this](qintptr descriptor) { incoming(descriptor); };
    // Qt pauses accepting when the system refuses one (out of descriptors): a moment later,
    // deadlines have freed some.
    connect(m_server, &QTcpServer::acceptError, this, [this] {
        QTimer::singleShot(std::chrono::milliseconds(200), m_server, [server = m_server] { server->resumeAccepting(); });
    });
}

ShareListener::~ShareListener() = default;

bool ShareListener::listen(const QHostAddress &address, quint16 port)
{
    return m_server->listen(address == QHostAddress::AnyIPv6 ? QHostAddress(QHostAddress::Any) : address, port);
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

bool ShareListener::busyFor(const QByteArray &identity) const
{
    for (const QSslSocket *session : findChildren<QSslSocket *>(Qt::FindDirectChildrenOnly)) {
        if (session->property(atWorkerProperty).toBool() && session->state() == QAbstractSocket::ConnectedState
            && session->property(identityProperty).toByteArray() != identity)
            return true;
    }
    return false;
}

void ShareListener::noteFailure(const QString &address, const QString &reason)
{
    const qint64 now = monotonicNow();
    m_peers[address] = PeerThrottle::failed(m_peers.value(address), now);
    PeerThrottle::prune(m_peers, now);
    Q_EMIT refused(address, reason);
}

void ShareListener::incoming(qintptr descriptor)
{
    auto *session = new QSslSocket(this);
    if (!session->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete session;
        return;
    }
    const QString address = addressKey(session->peerAddress());
    session->setProperty(addressProperty, address);
    connect(session, &QAbstractSocket::disconnected, session, &QObject::deleteLater);

    // Room for it: its address's oldest connection makes way, else the oldest of all.
    m_pending.removeIf([](const QPointer<QSslSocket> &pending) { return !pending; });
    const auto sameAddress = [&address](const QPointer<QSslSocket> &pending) {
        return pending->property(addressProperty).toString() == address;
    };
    QSslSocket *makesWay = nullptr;
    if (std::count_if(m_pending.cbegin(), m_pending.cend(), sameAddress) >= handshakesPerAddress)
        makesWay = *std::find_if(m_pending.cbegin(), m_pending.cend(), sameAddress);
    else if (m_pending.size() >= handshakesAtMost)
        makesWay = m_pending.constFirst();
    if (makesWay) {
        m_pending.removeOne(makesWay);
        makesWay->abort();
        makesWay->deleteLater();
    }
    m_pending << session;

    // An address that failed before waits, without any handshake work meanwhile.
    const std::chrono::milliseconds wait = PeerThrottle::waitBefore(m_peers.value(address), monotonicNow());
    if (wait.count() > 0)
        QTimer::singleShot(wait, session, [this, session] { handshake(session); });
    else
        handshake(session);
}

void ShareListener::handshake(QSslSocket *session)
{
    if (session->state() != QAbstractSocket::ConnectedState)
        return;
    // The handshake and the hello within the deadline, or the connection ends.
    auto *deadline = new QTimer(session);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, session, [session] {
        session->abort();
        session->deleteLater();
    });
    deadline->start(MachineLink::handshakeDeadline);

    session->setSslConfiguration(MachineLink::configuration());
    connect(session, &QSslSocket::preSharedKeyAuthenticationRequired, this, [this, session](QSslPreSharedKeyAuthenticator *authenticator) {
        session->setProperty(identityProperty, authenticator->identity());
        authenticator->setPreSharedKey(m_key);
    });
    connect(session, &QAbstractSocket::errorOccurred, this, [this, session](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::SslHandshakeFailedError)
            noteFailure(session->property(addressProperty).toString(), QStringLiteral("code refusé"));
    });
    connect(session, &QSslSocket::encrypted, this, [this, session, deadline] { greet(session, deadline); });
    session->startServerEncryption();
}

void ShareListener::greet(QSslSocket *session, QTimer *deadline)
{
    // The peer's hello first, read with a hard cap: Qt takes no more from the system until it
    // is read. The worker is reached only after it.
    session->setReadBufferSize(MachineLink::longestHello + 1);
    auto waiting = std::make_shared<QMetaObject::Connection>();
    const auto read = [this, session, deadline, waiting] {
        const std::optional<QByteArray> line = MachineLink::readLine(session);
        if (!line)
            return;
        disconnect(*waiting);
        delete deadline;
        m_pending.removeOne(session);
        const QString address = session->property(addressProperty).toString();
        session->write(m_hello);
        if (*line != m_hello) {
            Q_EMIT refused(address, MachineLink::versionRefusal());
            session->disconnectFromHost();
            return;
        }
        // The worker serves one computer at a time: another one is told so now, rather than
        // left waiting for answers that come only when the first one is done.
        if (busyFor(session->property(identityProperty).toByteArray())) {
            session->write(MachineLink::busyLine);
            Q_EMIT refused(address, MachineLink::busyText());
            session->disconnectFromHost();
            return;
        }
        // Paired: what its address failed before is forgotten.
        m_peers.remove(address);
        // No worker to serve it (it ended and could not be started again): the peer is told why.
        if (!m_refusal.isEmpty()) {
            session->write(MachineLink::refusalLine(m_refusal));
            Q_EMIT refused(address, m_refusal);
            session->disconnectFromHost();
            return;
        }
        openSession(session);
    };
    *waiting = connect(session, &QIODevice::readyRead, this, read);
    read();
}

void ShareListener::openSession(QSslSocket *session)
{
    session->write(m_info ? m_info().toLine() : MachineInfo{}.toLine());
    session->setReadBufferSize(0);
    keepAlive(session);
    session->setProperty(atWorkerProperty, true);
    auto *worker = new QLocalSocket(session);
    disconnect(session, &QAbstractSocket::disconnected, session, &QObject::deleteLater);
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
    case State::Busy:
        return MachineLink::busyText();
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
    connect(link, &QAbstractSocket::connected, link, [link] { keepAlive(link); });
    connect(link, &QSslSocket::encrypted, link, [this, link] {
        // The sharing side's lines are read with a hard cap; the pipe lifts it.
        link->setReadBufferSize(MachineLink::Greeting::longest);
        link->write(m_hello);
    });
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
        auto greeting = std::make_shared<MachineLink::Greeting>();
        *waiting = connect(link, &QIODevice::readyRead, link, [this, link, local, waiting, greeting, piped] {
            if (!greeting->read(link, m_hello))
                return;
            disconnect(*waiting);
            if (!greeting->info) {
                link->disconnectFromHost();
                return;
            }
            link->setReadBufferSize(0);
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
    auto greeting = std::make_shared<MachineLink::Greeting>();
    QObject::connect(link, &QIODevice::readyRead, link, [this, link, outcome, greeting] {
        if (!outcome->state && greeting->read(link, m_hello)) {
            outcome->state = greeting->info     ? State::Connected
                             : greeting->busy   ? State::Busy
                             : greeting->refusal ? State::Refused
                                                 : State::VersionDiffers;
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
