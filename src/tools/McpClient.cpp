/*
 * Speaks JSON-RPC with one MCP server over a transport: handshake, tool list and tool calls.
 * request() files a McpRequest under its id in the pending table and sends it; handle() takes it
 * out again when the answer comes, fills it and finishes it. Timeouts, cancellations and a lost
 * connection finish requests through the same signal, so the coroutines have one thing to wait for
 * and then read the error. connectToServer() has to succeed in its handshake before tools can be
 * listed, since it stores the capabilities that refreshTools() consults. Coroutines hold a
 * QPointer to the client, which may be deleted while they are suspended.
 */
#include "tools/McpClient.h"

#include "tools/JsonText.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

void McpRequest::cancel(const QString &reason)
{
    if (m_finished)
        return;
    // Set before giveUp(), whose finished signal may wake a waiter that reads this flag at once,
    // as callTool() does to tell a cancellation from a failure.
    cancelled = true;
    giveUp(QStringLiteral("Appel annulé."), reason);
}

void McpRequest::giveUp(const QString &why, const QString &reason)
{
    if (m_finished)
        return;
    // The error is in place before either signal goes out, and the client hears cancelRequested
    // first, so the request has left the pending table by the time waiters run.
    error = why;
    Q_EMIT cancelRequested(reason);
    finish();
}

void McpRequest::finish()
{
    if (m_finished)
        return;
    // The flag goes up before the signal, so a listener that calls cancel() or finish() again does
    // nothing and finished is emitted once.
    m_finished = true;
    Q_EMIT finished();
}

McpClient::McpClient(QString serverName, std::unique_ptr<McpTransport> transport, QObject *parent)
    : QObject(parent)
    , m_serverName(std::move(serverName))
    , m_transport(std::move(transport))
{
    connect(m_transport.get(), &McpTransport::received, this, &McpClient::handle);
    connect(m_transport.get(), &McpTransport::failed, this, [this](const QString &why) {
        // Read before the state changes: lost is for a connection that had been working. A failure
        // while connecting is reported by connectToServer()'s own result instead.
        const bool wasReady = m_state == State::Ready;
        m_error = why;
        failAll(why);
        setState(State::Closed);
        if (wasReady)
            Q_EMIT lost(why);
    });
}

McpClient::~McpClient()
{
    close();
}

void McpClient::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged();
}

void McpClient::close()
{
    if (m_state == State::Closed)
        return;
    failAll(QStringLiteral("Connexion fermée."));
    // Disconnected before closing, so that a failed signal raised by the closing itself cannot
    // come back here and be announced as a lost connection.
    m_transport->disconnect(this);
    m_transport->close();
    setState(State::Closed);
}

void McpClient::failAll(const QString &why)
{
    // Works on a copy with the table already emptied, because finish() runs listeners that may
    // issue or cancel requests and so change the table during the loop. The QPointers skip
    // requests deleted in the meantime.
    const QList<QPointer<McpRequest>> pending = m_pending.values();
    m_pending.clear();
    for (const QPointer<McpRequest> &request : pending) {
        if (request && !request->isFinished()) {
            request->error = why;
            request->finish();
        }
    }
}

// The request returned is a child of the client; a caller that is done with it calls
// deleteLater(), otherwise it stays until the client goes. A timeout of zero or less sets no
// deadline.
McpRequest *McpClient::request(const QString &method, const QJsonObject &params, std::chrono::milliseconds timeout)
{
    auto *request = new McpRequest;
    request->setParent(this);
    request->id = m_nextId++;
    if (m_state == State::Closed) {
        request->error = m_error.isEmpty() ? QStringLiteral("Connexion fermée.") : m_error;
        // Finished on a later turn of the event loop, so that the caller can connect to the signal
        // first, as with a request that was really sent.
        QTimer::singleShot(0, request, [request] { request->finish(); });
        return request;
    }
    m_pending.insert(request->id, request);
    connect(request, &McpRequest::cancelRequested, this, [this, id = request->id](const QString &reason) {
        // Once the id is gone, an answer that arrives late finds no request in handle() and is
        // dropped.
        m_pending.remove(id);
        if (m_state != State::Closed)
            m_transport->send({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                               {QStringLiteral("method"), QStringLiteral("notifications/cancelled")},
                               {QStringLiteral("params"), QJsonObject{{QStringLiteral("requestId"), id},
                                                                      {QStringLiteral("reason"), reason}}}});
    });
    if (timeout.count() > 0) {
        QTimer::singleShot(timeout, request, [request, timeout] {
            // Whole seconds, rounded down: 30000 ms reads as 30 s, 1500 ms as 1 s.
            request->giveUp(QStringLiteral("Le serveur n'a pas répondu en %1 s.").arg(timeout.count() / 1000),
                            QStringLiteral("Délai dépassé"));
        });
    }
    QJsonObject message{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), request->id},
                        {QStringLiteral("method"), method}};
    if (!params.isEmpty())
        message.insert(QStringLiteral("params"), params);
    m_transport->send(message);
    return request;
}

QCoro::Task<McpRequest *> McpClient::finished(McpRequest *request)
{
    QPointer<McpRequest> guarded(request);
    // A request already finished will not emit again, so waiting for its signal would never end.
    if (!request->isFinished())
        co_await qCoro(request, &McpRequest::finished);
    // Null when the request was deleted during the wait; callers test for it before reading the
    // answer.
    co_return guarded.data();
}

QCoro::Task<bool> McpClient::connectToServer(std::chrono::milliseconds timeout)
{
    QPointer<McpClient> self(this);
    setState(State::Connecting);
    bool opened = false;
    bool failedToOpen = false;
    QString why;
    // Connected before open(), which may signal before it returns. Both lambdas write to this
    // coroutine's locals, hence the disconnects once the wait is over.
    QMetaObject::Connection onOpen = connect(m_transport.get(), &McpTransport::opened, this, [&opened] { opened = true; });
    QMetaObject::Connection onFail = connect(m_transport.get(), &McpTransport::failed, this, [&](const QString &reason) {
        failedToOpen = true;
        why = reason;
    });
    m_transport->open();
    if (!opened && !failedToOpen) {
        // Either signal ends the wait; the flags say which.
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.start(timeout);
        while (self && !opened && !failedToOpen && deadline.isActive()) {
            // Waits in slices of 50 ms because only opened wakes it: a failure or the deadline is
            // noticed when the slice ends. `self` is tested first in the loop, before the
            // transport is touched again.
            co_await qCoro(m_transport.get(), &McpTransport::opened, std::chrono::milliseconds(50));
        }
    }
    if (!self)
        co_return false;
    disconnect(onOpen);
    disconnect(onFail);
    if (!opened) {
        m_error = failedToOpen ? why : QStringLiteral("Le serveur n'a pas démarré à temps.");
        close();
        co_return false;
    }

    const QJsonObject params{
        {QStringLiteral("protocolVersion"), QString::fromLatin1(currentRevision)},
        {QStringLiteral("capabilities"), QJsonObject{}},
        {QStringLiteral("clientInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("Nimbrel")},
                                                   {QStringLiteral("version"), QCoreApplication::applicationVersion()}}}};
    // The handshake gets the full timeout anew, so with 10 s the opening and the answer together
    // may take about 20 s.
    McpRequest *initialize = request(QStringLiteral("initialize"), params, timeout);
    QCoro::Task<McpRequest *> waiting = finished(initialize);
    McpRequest *answered = co_await std::move(waiting);
    if (!self || !answered)
        co_return false;
    const QJsonObject result = answered->result;
    const QString failure = answered->error;
    answered->deleteLater();
    if (!failure.isEmpty()) {
        m_error = failure;
        close();
        co_return false;
    }
    const QString version = result.value(QStringLiteral("protocolVersion")).toString();
    // The server may answer with another revision than the one proposed; only the two known here
    // are accepted, and a missing one is refused as well.
    if (version != QLatin1String(currentRevision) && version != QLatin1String(previousRevision)) {
        m_error = QStringLiteral("Ce serveur parle une version du protocole MCP que Nimbrel ne connaît pas (%1).")
                      .arg(version.isEmpty() ? QStringLiteral("aucune") : version.left(40));
        close();
        co_return false;
    }
    m_protocolVersion = version;
    m_transport->setProtocolVersion(version);
    m_serverInfo = result.value(QStringLiteral("serverInfo")).toObject();
    m_serverCapabilities = result.value(QStringLiteral("capabilities")).toObject();
    m_transport->send({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                       {QStringLiteral("method"), QStringLiteral("notifications/initialized")}});
    // Ready comes before the first listing, so that a list_changed notice received during it is
    // heeded by handle(). Listeners of stateChanged may therefore see Ready while the tools are
    // not read yet.
    setState(State::Ready);
    QCoro::Task<bool> listing = refreshTools();
    const bool listed = co_await std::move(listing);
    co_return self && listed;
}

QCoro::Task<bool> McpClient::refreshTools()
{
    QPointer<McpClient> self(this);
    // A notice that comes while the list is read has it read again once, after.
    if (m_refreshing) {
        // True here means only that the running refresh has been asked for another round, not that
        // the list is up to date.
        m_refreshAgain = true;
        co_return true;
    }
    if (!m_serverCapabilities.contains(QStringLiteral("tools"))) {
        m_tools.clear();
        co_return true;
    }
    m_refreshing = true;
    bool ok = true;
    do {
        m_refreshAgain = false;
        QList<McpTool> tools;
        QString cursor;
        // The page limit ends the loop even for a server that keeps returning a cursor.
        for (int page = 0; page < maxPages; ++page) {
            QJsonObject params;
            if (!cursor.isEmpty())
                params.insert(QStringLiteral("cursor"), cursor);
            QCoro::Task<McpRequest *> waiting = finished(request(QStringLiteral("tools/list"), params, std::chrono::seconds(30)));
            McpRequest *answered = co_await std::move(waiting);
            if (!self)
                co_return false;
            if (!answered || !answered->error.isEmpty()) {
                m_error = answered ? answered->error : QStringLiteral("Connexion fermée.");
                if (answered)
                    answered->deleteLater();
                ok = false;
                break;
            }
            const QJsonArray listed = answered->result.value(QStringLiteral("tools")).toArray();
            // `i` counts the server's entries, not the tools kept, because it is also the index
            // into the raw answer. If entry 0 is rejected, entry 1 becomes the first tool but its
            // schema is still looked up at 1.
            for (qsizetype i = 0; i < listed.size() && tools.size() < maxTools; ++i) {
                std::optional<McpTool> tool = McpTool::fromJson(m_serverName, listed[i].toObject());
                if (!tool)
                    continue;
                // The schema as the server wrote it: its properties in their order.
                const std::optional<QByteArrayView> schema = JsonText::valueAt(
                    answered->raw, {QByteArray("result"), QByteArray("tools"), i, QByteArray("inputSchema")});
                if (schema && QJsonDocument::fromJson(schema->toByteArray()).isObject())
                    tool->schemaText = schema->toByteArray();
                tools << *tool;
            }
            cursor = answered->result.value(QStringLiteral("nextCursor")).toString();
            answered->deleteLater();
            if (cursor.isEmpty() || tools.size() >= maxTools)
                break;
        }
        if (!ok)
            break;
        // The list is replaced only after all its pages were read without error, so a failure
        // halfway leaves the former tools in place, and an unchanged list raises no signal.
        if (tools != m_tools) {
            m_tools = tools;
            Q_EMIT toolsChanged();
        }
    } while (m_refreshAgain);
    m_refreshing = false;
    co_return ok;
}

// Name and arguments are taken by value: the coroutine outlives the call expression, and
// references to temporaries would dangle after the first suspension.
QCoro::Task<McpToolResult> McpClient::callTool(QString name, QJsonObject arguments, std::chrono::milliseconds timeout,
                                              std::function<void(McpRequest *)> started)
{
    QPointer<McpClient> self(this);
    McpRequest *call = request(QStringLiteral("tools/call"),
                               {{QStringLiteral("name"), name}, {QStringLiteral("arguments"), arguments}}, timeout);
    // Hands over the request before any waiting, so the caller can cancel it while it runs.
    // Cancelling inside the callback works too, since finished() returns at once for a finished
    // request.
    if (started)
        started(call);
    QCoro::Task<McpRequest *> waiting = finished(call);
    McpRequest *answered = co_await std::move(waiting);
    McpToolResult result;
    if (!answered) {
        result.failure = QStringLiteral("Connexion fermée.");
        co_return result;
    }
    if (!answered->error.isEmpty()) {
        result.failure = answered->error;
        result.cancelled = answered->cancelled;
    } else {
        result = McpToolResult::fromJson(answered->result);
    }
    answered->deleteLater();
    co_return result;
}

void McpClient::handle(const QJsonObject &message, const QByteArray &raw)
{
    const QJsonValue id = message.value(QStringLiteral("id"));
    const bool isRequestOrNotice = message.contains(QStringLiteral("method"));
    if (isRequestOrNotice) {
        // A method with an id is a request that the server expects an answer to; without one it is
        // a notice, which gets none.
        if (!id.isUndefined() && !id.isNull()) {
            answerServer(message);
            return;
        }
        if (message.value(QStringLiteral("method")) == QLatin1String("notifications/tools/list_changed") && m_state == State::Ready)
            QCoro::connect(refreshTools(), this, [](bool) {});
        return;
    }
    // A response: to one of ours still waiting, else too late (cancelled, timed out).
    const qint64 number = id.toInteger(-1);
    // Taking the request out of the table makes a second answer with the same id find nothing.
    const QPointer<McpRequest> request = m_pending.take(number);
    if (!request || request->isFinished())
        return;
    if (message.contains(QStringLiteral("error"))) {
        const QJsonObject error = message.value(QStringLiteral("error")).toObject();
        request->errorCode = error.value(QStringLiteral("code")).toInt();
        const QString said = error.value(QStringLiteral("message")).toString().left(500);
        request->error = QStringLiteral("Le serveur a refusé la requête : %1").arg(said.isEmpty() ? QStringLiteral("sans raison donnée") : said);
    } else {
        request->result = message.value(QStringLiteral("result")).toObject();
        // Kept beside the parsed result because QJsonObject sorts its keys; refreshTools() cuts
        // the tool schemas out of these bytes.
        request->raw = raw;
    }
    request->finish();
}

void McpClient::answerServer(const QJsonObject &message)
{
    // The server's id is sent back as it came, number or string, so that it can match the answer.
    QJsonObject answer{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("id"), message.value(QStringLiteral("id"))}};
    if (message.value(QStringLiteral("method")) == QLatin1String("ping")) {
        answer.insert(QStringLiteral("result"), QJsonObject{});
    } else {
        // Sampling, elicitation, roots: not offered (our capabilities said so).
        answer.insert(QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), -32601},
                                                           {QStringLiteral("message"), QStringLiteral("Method not found")}});
    }
    m_transport->send(answer);
}
