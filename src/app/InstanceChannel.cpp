/*
 * Lets a second launch bring the first one's window forward over a local socket. Both sides derive
 * the same name from the data directory with `nameFor`; the first calls `listen` and emits
 * `raiseRequested` for each matching line, the second calls the blocking `askToRaise`, which needs
 * no event loop.
 */
#include "app/InstanceChannel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace {

const QByteArray raiseMessage = QByteArrayLiteral("raise\n");

} // namespace

QString InstanceChannel::nameFor(const QString &supportDirectory)
{
    // Made absolute and cleaned first, so "/a/b/" and "/a/./b" give the same name. With 16 hex
    // digits of the hash the name has 24 characters, however long the path.
    const QByteArray path = QDir::cleanPath(QDir(supportDirectory).absolutePath()).toUtf8();
    return QStringLiteral("nimbrel-")
           + QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(16));
}

InstanceChannel::InstanceChannel(const QString &name, QObject *parent)
    : QObject(parent)
    , m_name(name)
    , m_server(new QLocalServer(this))
{
    // Only this user may ask the window to come forward.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
            // The request may have arrived before `readyRead` was connected, and no signal would
            // then announce it.
            readFrom(socket);
        }
    });
}

bool InstanceChannel::listen()
{
    QLocalServer::removeServer(m_name);
    return m_server->listen(m_name);
}

void InstanceChannel::readFrom(QLocalSocket *socket)
{
    // One short line per request; anything else is dropped with its connection.
    while (socket->canReadLine()) {
        if (socket->readLine(64) == raiseMessage)
            Q_EMIT raiseRequested();
    }
    // What is left has no line end; beyond 64 bytes it cannot become the short request expected.
    if (socket->bytesAvailable() > 64)
        socket->abort();
}

bool InstanceChannel::askToRaise(const QString &name, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(raiseMessage);
    const bool sent = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(timeoutMs);
    // True means the request was written, not that the window was raised.
    return sent;
}
