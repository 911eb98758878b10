/*
 * Serves an HTTP API for other applications on this computer or its network, and relays their
 * requests to the engine. LocalApiServer::start() builds a Front, binds it, gives it the accepted
 * host names and runs its listener thread. Each connection then holds one worker, which reads
 * requests through a DeadlineStream, passes them to admit(), and answers from the model list or
 * through an engine lease and an ApiRelay. Workers share the connection table and the relay list
 * under one lock and the refused keys under another. When an exchange ends, its log entry is
 * queued to the thread of the request log. stop() refuses waiting requests first, then shuts the
 * sockets, aborts the relays and joins the listener.
 */
#include "api/LocalApiServer.h"

#include "api/ApiEngineBroker.h"
#include "api/ApiProtocol.h"
#include "api/ApiRelay.h"
#include "api/ApiRequestLog.h"
#include "engine/ServerContract.h"
#include "machines/PeerThrottle.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QUrl>

#include <httplib.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

namespace {

using Clock = std::chrono::steady_clock;
using ApiProtocol::Dialect;

// An absent header reads as an empty value, so callers treat "not sent" and "sent empty" alike.
QByteArray header(const httplib::Request &request, const char *name)
{
    return QByteArray::fromStdString(request.get_header_value(name));
}

// What the request log knows of the exchange under way on this worker thread: a connection's
// requests are answered one after the other by the thread that holds it.
struct Exchange
{
    QElapsedTimer timer;
    QString model;
    std::shared_ptr<ApiRelay> relay;
};
// The pre-routing handler resets it, forward() adds the model and the relay, and logExchange()
// reads it and empties it. This needs one request to stay on one thread from its head to its log
// entry.
thread_local Exchange exchange;

// A connection's socket as cpp-httplib reads and writes it, with a deadline for each request:
// its head and body must have arrived before it, however slowly the bytes trickle in, so a
// client that sends one byte every few seconds cannot hold a thread for ever.
class DeadlineStream : public httplib::Stream
{
public:
    DeadlineStream(int socket, Clock::duration readTimeout, Clock::duration writeTimeout)
        : m_socket(socket)
        , m_readTimeout(readTimeout)
        , m_writeTimeout(writeTimeout)
    {
    }

    // Must be called before each request is read. The deadline covers reading only: writes have a
    // timeout of their own, so a long streamed answer is not cut by it.
    void startRequest(Clock::duration deadline) { m_deadline = Clock::now() + deadline; }

    bool is_readable() const override
    {
        const Clock::duration left = m_deadline - Clock::now();
        // The shorter limit wins: with a read timeout of 10 s and 3 s left before the deadline,
        // this waits 3 s at most. Once the deadline has passed it fails without polling.
        return left > Clock::duration::zero() && waitFor(m_socket, POLLIN, std::min(left, m_readTimeout));
    }
    bool is_writable() const override { return waitFor(m_socket, POLLOUT, m_writeTimeout); }

    // cpp-httplib reads a request's head one byte at a time: those reads are served from a
    // buffer filled by one recv, as its own socket stream does, not by a poll and a recv each.
    ssize_t read(char *buffer, size_t size) override
    {
        // May return fewer bytes than asked for, when the buffer holds less than `size`; it does
        // not go on to the socket in the same call.
        if (m_bufferedFrom < m_buffered.size())
            return takeBuffered(buffer, size);
        if (!is_readable())
            return -1;
        // The buffer is empty here, so a large read, such as one for a body, can go straight to
        // the caller's memory without upsetting the order of the bytes.
        if (size >= readAhead)
            return receive(buffer, size);
        m_buffered.resize(readAhead);
        const ssize_t got = receive(m_buffered.data(), readAhead);
        // Trimmed to what really arrived. An error (-1) or the end of the stream (0) leaves the
        // buffer empty, so hasBuffered() does not report stale bytes as a pipelined request.
        m_buffered.resize(size_t(std::max<ssize_t>(got, 0)));
        m_bufferedFrom = 0;
        return got <= 0 ? got : takeBuffered(buffer, size);
    }

    // Bytes of the next request already read with the last one (a client that pipelines).
    bool hasBuffered() const { return m_bufferedFrom < m_buffered.size(); }

    ssize_t write(const char *data, size_t size) override
    {
        if (!is_writable())
            return -1;
        ssize_t sent;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it,
        // SIGPIPE would by default end the whole process. The call may send only part of the data,
        // and the count returned says how much.
        do
            sent = ::send(m_socket, data, size, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { describe(m_socket, true, &ip, &port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { describe(m_socket, false, &ip, &port); }
    socket_t socket() const override { return m_socket; }

    static bool waitReadable(int socket, Clock::duration timeout) { return waitFor(socket, POLLIN, timeout); }

    // The other end closed the connection (a request it sent next would still be unread here).
    static bool peerClosed(int socket)
    {
        // POLLRDHUP reports a peer that has shut down its sending side, even with unread bytes
        // still queued. A client that closes only that half therefore counts as gone too.
        pollfd watched{socket, POLLIN | POLLRDHUP, 0};
        if (::poll(&watched, 1, 0) <= 0)
            return false;
        if (watched.revents & (POLLHUP | POLLERR | POLLRDHUP))
            return true;
        // Peeking leaves a pipelined byte in place for the next request. A result of 0 means the
        // end of the stream, while -1 only means that nothing is waiting.
        char byte;
        return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    // "address:port" of the other end, as cpp-httplib gives it in a request.
    static std::string peerName(int socket)
    {
        // The text must match the remote_addr + ':' + remote_port built in setAdmitted() and
        // clientGone(), since it is the key they look up in the connection table.
        std::string ip;
        int port = 0;
        describe(socket, true, &ip, &port);
        return ip + ':' + std::to_string(port);
    }

private:
    static constexpr size_t readAhead = 4096;

    ssize_t receive(char *buffer, size_t size)
    {
        ssize_t got;
        do
            got = ::recv(m_socket, buffer, size, 0);
        while (got < 0 && errno == EINTR);
        return got;
    }

    ssize_t takeBuffered(char *buffer, size_t size)
    {
        const size_t taken = std::min(size, m_buffered.size() - m_bufferedFrom);
        std::memcpy(buffer, m_buffered.data() + m_bufferedFrom, taken);
        m_bufferedFrom += taken;
        return ssize_t(taken);
    }

    static bool waitFor(int socket, short events, Clock::duration timeout)
    {
        pollfd watched{socket, events, 0};
        const int milliseconds = int(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
        int ready;
        do
            ready = ::poll(&watched, 1, std::max(0, milliseconds));
        while (ready < 0 && errno == EINTR);
        // An error or a hang-up also makes poll() return a positive count, so true means that the
        // next recv or send will not block, not that it will succeed.
        return ready > 0;
    }

    // Leaves `ip` and `port` as they were when the socket can no longer be described, so callers
    // start from their own defaults.
    static void describe(int socket, bool peer, std::string *ip, int *port)
    {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        const int result = peer ? ::getpeername(socket, reinterpret_cast<sockaddr *>(&address), &length)
                                : ::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length);
        if (result != 0)
            return;
        char text[INET6_ADDRSTRLEN] = {};
        if (address.ss_family == AF_INET) {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
            *port = ntohs(v4->sin_port);
        } else if (address.ss_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
            *port = ntohs(v6->sin6_port);
        }
        *ip = text;
    }

    int m_socket;
    Clock::duration m_readTimeout;
    Clock::duration m_writeTimeout;
    // Already expired at construction: a read made before startRequest() fails instead of waiting
    // without a deadline.
    Clock::time_point m_deadline = Clock::now();
    std::string m_buffered;
    size_t m_bufferedFrom = 0;
};

} // namespace

// The HTTP front: cpp-httplib's server with Nimbrel's checks in front of its routes, a budget
// of connections per address, and a deadline for each request's head and body.
class LocalApiServer::Front : public httplib::Server
{
public:
    // Workers read these values without a lock. That holds because they are fixed before run()
    // starts the listener; changing the key or the origins takes a new Front.
    struct Config
    {
        QSet<QByteArray> hosts;
        QSet<QByteArray> origins; // lower case
        QByteArray key;
    };

    Front(Config config, ApiEngineBroker *broker, ApiRequestLog *log)
        : m_config(std::move(config))
        , m_broker(broker)
        , m_log(log)
    {
        // A connection keeps its worker from accept to close, including idle keep-alive time and
        // the wait for a model. With 48 workers, 48 connections are served at once and later ones
        // wait in the pool's queue.
        new_task_queue = [] { return new httplib::ThreadPool(48); };
        set_tcp_nodelay(true); // each streamed piece leaves at once
        set_payload_max_length(LocalApiServer::maxBody);
        // process_and_close_socket() replaces the library's own connection loop and repeats these
        // figures as literals: 10 s to read, 30 s to write, 5 s of keep-alive and 100 requests. A
        // change here has to be made there too.
        set_read_timeout(std::chrono::seconds(10));
        set_write_timeout(std::chrono::seconds(30));
        set_keep_alive_timeout(5);
        set_keep_alive_max_count(100);

        // Runs once the head is read and before the routes. "Handled" means that admit() has
        // filled the response, so no route sees the request; only admitted ones get their
        // connection marked as protected.
        set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &response) {
            exchange = Exchange();
            exchange.timer.start();
            if (!admit(request, response))
                return HandlerResponse::Handled;
            setAdmitted(request, true);
            return HandlerResponse::Unhandled;
        });
        Get("/v1/models", [this](const httplib::Request &request, httplib::Response &response) { listModels(request, response); });
        Get(R"(/v1/models/(.+))", [this](const httplib::Request &request, httplib::Response &response) {
            oneModel(request, response);
        });
        // These paths share forward(), which works out the dialect and the handling of the body
        // from the path itself.
        for (const char *path : {"/v1/chat/completions", "/v1/completions", "/v1/embeddings", "/v1/responses", "/v1/messages",
                                 "/v1/messages/count_tokens"}) {
            Post(path, [this](const httplib::Request &request, httplib::Response &response) { forward(request, response); });
        }
        set_error_handler([](const httplib::Request &request, httplib::Response &response) {
            // Answers that already carry a body, from refuse() or from the engine, stay as they
            // are, and so does a streamed one. Only a bare error status, such as the 404 of a path
            // without a route, gets a message here.
            if (!response.body.empty() || response.is_chunked_content_provider_)
                return;
            const Dialect dialect = ApiProtocol::dialectFor(QByteArray::fromStdString(request.path));
            QString message;
            switch (response.status) {
            case 404:
                message = QStringLiteral("Adresse inconnue du serveur local : %1.").arg(ApiLogEntry::shown(QString::fromStdString(request.path), 120));
                break;
            case 413:
                message = QStringLiteral("La requête est trop grande pour le serveur local.");
                break;
            default:
                message = QStringLiteral("Requête refusée par le serveur local.");
            }
            response.set_content(ApiProtocol::errorBody(dialect, response.status, message).toStdString(), "application/json");
        });
        // The client gets a fixed sentence in its own dialect, and the text of the exception is
        // not passed on to it.
        set_exception_handler([](const httplib::Request &request, httplib::Response &response, std::exception_ptr) {
            response.status = 500;
            const Dialect dialect = ApiProtocol::dialectFor(QByteArray::fromStdString(request.path));
            response.set_content(ApiProtocol::errorBody(dialect, 500, QStringLiteral("Erreur interne du serveur local.")).toStdString(),
                                 "application/json");
        });
        set_logger([this](const httplib::Request &request, const httplib::Response &response) {
            setAdmitted(request, false); // answered: idle again until its next request
            logExchange(request, response);
        });
    }

    ~Front() override { close(); }

    // Binds now, so that a port already taken is said at once; run() then serves.
    bool bind(const QString &host, int port, int *boundPort, QString *error)
    {
        const std::string address = host.toStdString();
        // Port 0 lets the system choose a free port. The port really bound comes back through
        // `boundPort`, which start() needs to build the accepted Host values.
        if (port == 0) {
            const int bound = bind_to_any_port(address);
            if (bound <= 0) {
                *error = QStringLiteral("Impossible d'ouvrir le serveur local sur %1.").arg(host);
                return false;
            }
            *boundPort = bound;
        } else if (!bind_to_port(address, port)) {
            *error = QStringLiteral("Le port %1 est déjà utilisé sur %2 : choisissez-en un autre.").arg(port).arg(host);
            return false;
        } else {
            *boundPort = port;
        }
        return true;
    }

    // To be called between bind() and run(): the names depend on the bound port, and the workers
    // read the set without a lock once they serve.
    void setHosts(QSet<QByteArray> hosts) { m_config.hosts = std::move(hosts); }

    void run()
    {
        // listen_after_bind() blocks until the server stops, hence the thread. The flag set after
        // it tells close() that the listener has ended, even if it never came to be seen as
        // running.
        m_listener = std::thread([this] {
            listen_after_bind();
            m_listenerDone = true;
        });
    }

    void close()
    {
        // Only the first call does the work, so an explicit close() followed by the destructor is
        // harmless. The flag is raised before the lock is taken, which the checks in
        // process_and_close_socket() and forward() rely on.
        if (m_closing.exchange(true))
            return;
        {
            // Every request under way gives up: those waiting for a model, those streaming,
            // and connections still reading.
            std::lock_guard lock(m_connectionLock);
            // Shut down, not closed: this wakes a worker blocked on the socket, while the
            // descriptor stays valid until that worker closes it itself.
            for (const auto &[peer, connection] : m_connections)
                ::shutdown(connection.socket, SHUT_RDWR);
            for (const std::weak_ptr<ApiRelay> &weak : m_relays) {
                if (const std::shared_ptr<ApiRelay> relay = weak.lock())
                    relay->abort();
            }
        }
        // stop() ends only a listener that has begun: one stopped right after run() would
        // otherwise start afterwards and listen for ever.
        while (m_listener.joinable() && !is_running() && !m_listenerDone)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop();
        if (m_listener.joinable())
            m_listener.join();
    }

private:
    struct Connection
    {
        int socket = -1;
        std::string address;
        // Set once, when a worker takes the connection, and not renewed by later requests. The age
        // compared for eviction is therefore that of the connection, not of its last activity.
        Clock::time_point since;
        bool admitted = false; // answering a request that passed admit()
        // An evicted connection stays in the table until its own worker removes it. The mark keeps
        // it from being counted or chosen a second time meanwhile.
        bool evicted = false;
    };

    // One connection, from accept to close: within the budget of its address, then its requests
    // one after the other, each read against a deadline of its own. Past the budget, the oldest
    // connection of that address that is not answering an admitted request gives way (silent,
    // trickling or refused ones), so a burst of idle connections from another account on the
    // same loopback address cannot keep the rightful client out.
    bool process_and_close_socket(socket_t socket) override
    {
        const std::string peer = DeadlineStream::peerName(socket);
        {
            std::lock_guard lock(m_connectionLock);
            // Cuts at the last colon because an IPv6 address contains colons itself: "::1:50000"
            // gives "::1".
            const std::string address = peer.substr(0, peer.rfind(':'));
            int count = 0;
            Connection *oldest = nullptr;
            for (auto &[name, connection] : m_connections) {
                if (connection.address != address || connection.evicted)
                    continue;
                ++count;
                if (!connection.admitted && (!oldest || connection.since < oldest->since))
                    oldest = &connection;
            }
            // With the budget full of admitted requests there is nobody to evict, so the newcomer
            // is closed. Testing m_closing under the lock leaves no gap: either close() finds this
            // connection in the table, or the flag is seen here.
            if (m_closing || (count >= LocalApiServer::connectionsPerAddress && !oldest)) {
                ::shutdown(socket, SHUT_RDWR);
                ::close(socket);
                return false;
            }
            if (count >= LocalApiServer::connectionsPerAddress) {
                ::shutdown(oldest->socket, SHUT_RDWR);
                // No longer counted from now on, so adding the newcomer keeps the address at its
                // budget: one out, one in.
                oldest->evicted = true;
            }
            m_connections[peer] = Connection{socket, address, Clock::now()};
        }
        DeadlineStream stream(socket, std::chrono::seconds(10), std::chrono::seconds(30));
        bool served = false;
        // The buffer is tested first, since bytes already taken from the socket would not make
        // poll() report it readable and a pipelined request would wait for nothing. `left` runs
        // from 100 down to 1, and on the last request process_request() is told to close the
        // connection.
        for (int left = 100;
             left > 0 && !m_closing && (stream.hasBuffered() || DeadlineStream::waitReadable(socket, std::chrono::seconds(5)));
             --left) {
            stream.startRequest(std::chrono::seconds(LocalApiServer::requestDeadlineSeconds));
            bool closed = false;
            served = process_request(stream, left == 1, closed, nullptr);
            if (!served || closed)
                break;
        }
        {
            // Removed before the descriptor is closed. The system may give the same number to a
            // new connection at once, and an entry left behind would let an eviction or close()
            // shut down that one instead.
            std::lock_guard lock(m_connectionLock);
            m_connections.erase(peer);
        }
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
        return served;
    }

    // A request that passed admit() protects its connection from eviction until it is answered.
    void setAdmitted(const httplib::Request &request, bool admitted)
    {
        std::lock_guard lock(m_connectionLock);
        // A request whose connection is not in the table changes nothing.
        const auto found = m_connections.find(request.remote_addr + ':' + std::to_string(request.remote_port));
        if (found != m_connections.end())
            found->second.admitted = admitted;
    }

    // Asks whether the client of `request` has closed its connection.
    ApiRelay::ClientGone clientGone(const httplib::Request &request)
    {
        std::lock_guard lock(m_connectionLock);
        const auto found = m_connections.find(request.remote_addr + ':' + std::to_string(request.remote_port));
        if (found == m_connections.end())
            return {};
        // Captures the descriptor itself, so the check takes no lock. It is meaningful only while
        // this request is being answered, because the worker closes the descriptor afterwards.
        return [socket = found->second.socket] { return DeadlineStream::peerClosed(socket); };
    }

    void refuse(httplib::Response &response, Dialect dialect, int status, const QString &message, const QString &code = {})
    {
        response.status = status;
        response.set_content(ApiProtocol::errorBody(dialect, status, message, code).toStdString(), "application/json");
    }

    // Who may call: the Host served, a web origin the user listed, and the key. False once
    // `response` holds the refusal (or a preflight's answer).
    bool admit(const httplib::Request &request, httplib::Response &response)
    {
        // The refusals below are written in the format of the API being called, so that the
        // client's library can parse them.
        const Dialect dialect = ApiProtocol::dialectFor(QByteArray::fromStdString(request.path));
        if (!ApiProtocol::hostAllowed(header(request, "Host"), m_config.hosts)) {
            response.set_header("Connection", "close");
            refuse(response, dialect, 403, QStringLiteral("Hôte refusé : le serveur local ne répond qu'à l'adresse qu'il sert."));
            return false;
        }
        if (request.has_header("Origin")) {
            const QByteArray origin = header(request, "Origin");
            if (!m_config.origins.contains(origin.trimmed().toLower())) {
                response.set_header("Connection", "close");
                refuse(response, dialect, 403, QStringLiteral("Origine refusée : ajoutez-la aux origines autorisées du serveur local."));
                return false;
            }
            // Set before the key is checked, so that a page from a listed origin can also read the
            // 429 and 401 answers below.
            response.set_header("Access-Control-Allow-Origin", origin.toStdString());
            // The answer names one origin, so a cache must not serve it to a page from another.
            response.set_header("Vary", "Origin");
            // Answered before the key check because browsers send a preflight without the key. The
            // 204 ends the exchange here, and the real request then goes through all the checks.
            if (request.method == "OPTIONS") {
                response.status = 204;
                response.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
                response.set_header("Access-Control-Allow-Headers",
                                    "authorization, content-type, x-api-key, anthropic-version, anthropic-beta");
                response.set_header("Access-Control-Max-Age", "600");
                return false;
            }
        }
        const QString address = QString::fromStdString(request.remote_addr);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        {
            std::lock_guard lock(m_throttleLock);
            // While a wait is running the key is not looked at, so even the right one gets 429.
            // Attempts refused here are not added to the failures, so they do not lengthen the
            // wait.
            const std::chrono::milliseconds wait = PeerThrottle::waitBefore(m_failures.value(address), now);
            if (wait.count() > 0) {
                // Rounded up to whole seconds, so a client that obeys does not come back too
                // early: 1500 ms gives 2499 / 1000 = 2, and 1 ms gives 1.
                response.set_header("Retry-After", std::to_string((wait.count() + 999) / 1000));
                refuse(response, dialect, 429, QStringLiteral("Trop de clés refusées depuis cette adresse : patientez un instant."),
                       QStringLiteral("rate_limit_exceeded"));
                return false;
            }
        }
        const QByteArray key = ApiProtocol::presentedKey(header(request, "Authorization"), header(request, "x-api-key"));
        if (!ApiProtocol::sameKey(key, m_config.key)) {
            {
                std::lock_guard lock(m_throttleLock);
                // The record is read again under the lock, because other workers may have noted
                // failures from this address since the check above.
                m_failures.insert(address, PeerThrottle::failed(m_failures.value(address), now));
                PeerThrottle::prune(m_failures, now);
            }
            response.set_header("WWW-Authenticate", "Bearer");
            refuse(response, dialect, 401,
                   key.isEmpty() ? QStringLiteral("Clé manquante : le serveur local demande la clé affichée dans Nimbrel.")
                                 : QStringLiteral("Clé refusée : utilisez la clé affichée dans Nimbrel (Serveur local)."),
                   QStringLiteral("invalid_api_key"));
            return false;
        }
        {
            std::lock_guard lock(m_throttleLock);
            // One accepted key clears the address, so earlier mistakes do not add to a later one.
            m_failures.remove(address);
        }
        // Said before a byte of it is read, and the connection closed: the body is never taken in.
        if (header(request, "Content-Length").toULongLong() > LocalApiServer::maxBody) {
            response.set_header("Connection", "close");
            refuse(response, dialect, 413, QStringLiteral("La requête dépasse %1 Mo, la taille que le serveur local accepte.")
                                               .arg(LocalApiServer::maxBody / (1024 * 1024)));
            return false;
        }
        return true;
    }

    static Dialect listDialect(const httplib::Request &request)
    {
        // Both dialects use the same /v1/models path, so the path cannot tell them apart; the
        // anthropic-version header does.
        return request.has_header("anthropic-version") ? Dialect::Anthropic : Dialect::OpenAI;
    }

    void listModels(const httplib::Request &request, httplib::Response &response)
    {
        response.set_content(ApiProtocol::modelList(m_broker->models(), ServerContract::contextSize, listDialect(request)).toStdString(),
                             "application/json");
    }

    void oneModel(const httplib::Request &request, httplib::Response &response)
    {
        // Clients write the id's slash as %2F, or as it is.
        const QString id = QUrl::fromPercentEncoding(QByteArray::fromStdString(request.matches[1]));
        // One copy of the list serves both the search and the refusal, so the message describes
        // the same models that were searched.
        const QList<ApiProtocol::ListedModel> models = m_broker->models();
        for (const ApiProtocol::ListedModel &model : models) {
            if (model.id == id) {
                response.set_content(ApiProtocol::modelObject(model, ServerContract::contextSize, listDialect(request)).toStdString(),
                                     "application/json");
                return;
            }
        }
        refuse(response, listDialect(request), 404, ApiProtocol::notInstalledMessage(id, models), QStringLiteral("model_not_found"));
    }

    void forward(const httplib::Request &request, httplib::Response &response)
    {
        const QByteArray path = QByteArray::fromStdString(request.path);
        const Dialect dialect = ApiProtocol::dialectFor(path);
        const QByteArray body = QByteArray::fromStdString(request.body);
        // Checks the body and finds the model's name before any lease is asked for, so a malformed
        // request gets its 400 without waiting for the engine.
        const ApiProtocol::Prepared prepared = ApiProtocol::prepare(path, body);
        if (!prepared.error.isEmpty())
            return refuse(response, dialect, 400, prepared.error);
        exchange.model = prepared.model;

        // Never another model's answer: a name that is not installed is refused here.
        const QList<ApiProtocol::ListedModel> models = m_broker->models();
        const bool installed = std::any_of(models.cbegin(), models.cend(),
                                           [&](const ApiProtocol::ListedModel &model) { return model.id == prepared.model; });
        if (!installed) {
            return refuse(response, dialect, 404, ApiProtocol::notInstalledMessage(prepared.model, models),
                          QStringLiteral("model_not_found"));
        }

        // Blocks this worker for up to 30 minutes until the model can be used. m_closing is passed
        // so that the wait can end when the server closes. From a granted lease on, each path
        // below has to release it once.
        const ApiLease lease = m_broker->acquireBlocking(prepared.model, path == "/v1/embeddings", std::chrono::minutes(30), &m_closing);
        if (!lease.granted()) {
            if (lease.retryAfter > 0)
                response.set_header("Retry-After", std::to_string(lease.retryAfter));
            return refuse(response, dialect, lease.status, lease.message, lease.code);
        }

        // Owned jointly by this handler, the log's exchange and the streaming callbacks, which
        // outlive this function. m_relays only observes it.
        auto relay = std::make_shared<ApiRelay>(lease.port, lease.engineKey.toStdString(), request.path,
                                                ApiProtocol::bodyToSend(prepared, body, lease.defaultMaxTokens).toStdString());
        {
            std::lock_guard lock(m_connectionLock);
            std::erase_if(m_relays, [](const std::weak_ptr<ApiRelay> &weak) { return weak.expired(); });
            m_relays.push_back(relay);
            // Registration and this test share the lock that close() takes after raising
            // m_closing. Either close() finds the relay in the list and aborts it, or the flag is
            // seen here; a relay cannot slip between the two.
            if (m_closing)
                relay->abort();
        }
        exchange.relay = relay;
        // A client that leaves while the engine still reads its prompt ends the request then,
        // not at the first token.
        const ApiRelay::ClientGone gone = clientGone(request);
        const ApiRelay::Head head = relay->waitForHead(gone);
        if (!head.reached || head.status >= 400) {
            const std::string said = head.reached ? relay->rest(64 * 1024) : std::string();
            relay->abort();
            // Released by hand, because no content provider is set on this path and so the release
            // callback below will not exist.
            m_broker->releaseFromAnyThread(lease.id);
            if (!head.reached) {
                return refuse(response, dialect, 502,
                              QStringLiteral("Le moteur n'a pas répondu (%1).").arg(QString::fromStdString(head.error)));
            }
            // The engine's refusal is rewritten for the client's dialect, and the status sent is
            // the one that this conversion gives.
            const ApiProtocol::EngineError error = ApiProtocol::engineError(dialect, head.status, QByteArray::fromStdString(said));
            response.status = error.status;
            response.set_content(error.body.toStdString(), "application/json");
            return;
        }

        response.status = head.status;
        if (head.contentType.find("event-stream") != std::string::npos)
            response.set_header("Cache-Control", "no-cache");
        ApiEngineBroker *broker = m_broker;
        const quint64 leaseId = lease.id;
        // From here the lease belongs to the callbacks: the library calls the first one for each
        // piece while the answer is sent, and the last one when it is done with the response,
        // whether or not it was sent whole.
        response.set_chunked_content_provider(
            head.contentType.empty() ? "application/json" : head.contentType,
            [relay, gone](size_t, httplib::DataSink &sink) {
                std::string piece;
                if (relay->next(&piece, gone)) {
                    if (!sink.write(piece.data(), piece.size())) {
                        relay->abort(); // the client went away: so does the engine's request
                        return false;
                    }
                    return true;
                }
                // An answer the engine broke off is not ended cleanly: the client sees it cut.
                if (!relay->completed())
                    return false;
                sink.done();
                return true;
            },
            [relay, broker, leaseId](bool) {
                relay->abort();
                if (broker)
                    broker->releaseFromAnyThread(leaseId);
            });
    }

    void logExchange(const httplib::Request &request, const httplib::Response &response)
    {
        if (!m_log)
            return;
        ApiLogEntry entry;
        entry.time = QDateTime::currentDateTime();
        entry.application = ApiLogEntry::shown(QString::fromStdString(request.get_header_value("User-Agent")), 60);
        entry.endpoint = ApiLogEntry::shown(QString::fromStdString(request.method + ' ' + request.path), 80);
        entry.model = ApiLogEntry::shown(exchange.model, 80);
        entry.status = response.status;
        // The timer is started by the pre-routing handler. A request that the library refuses
        // before that point has no valid timer and is logged with 0 ms.
        entry.durationMs = exchange.timer.isValid() ? exchange.timer.elapsed() : 0;
        if (exchange.relay) {
            const ApiProtocol::Usage usage = ApiProtocol::usageFrom(QByteArray::fromStdString(exchange.relay->tail()));
            entry.promptTokens = usage.promptTokens;
            entry.answerTokens = usage.answerTokens;
            // The engine's own speed is preferred. Failing that, it is worked out over the whole
            // exchange, waiting included: 120 tokens in 4000 ms give 120 * 1000 / 4000 = 30 per
            // second. With neither figure, -1 marks it as unknown.
            entry.tokensPerSecond = usage.tokensPerSecond > 0 ? usage.tokensPerSecond
                                    : usage.answerTokens > 0 && entry.durationMs > 0
                                        ? usage.answerTokens * 1000.0 / double(entry.durationMs)
                                        : -1;
        }
        // Lets go of the relay now; otherwise an idle worker would keep it alive until its next
        // request.
        exchange = Exchange();
        QPointer<ApiRequestLog> log = m_log;
        // Queued, so append() runs on the thread the log lives in and not on this worker, which
        // does not wait for it.
        QMetaObject::invokeMethod(
            m_log.data(), [log, entry] {
                if (log)
                    log->append(entry);
            },
            Qt::QueuedConnection);
    }

    Config m_config;
    QPointer<ApiEngineBroker> m_broker;
    QPointer<ApiRequestLog> m_log;
    std::atomic<bool> m_closing{false};
    std::thread m_listener;
    std::atomic<bool> m_listenerDone{false};

    // Guards m_connections and m_relays. It is never held together with m_throttleLock, so the two
    // need no locking order.
    std::mutex m_connectionLock;
    std::map<std::string, Connection> m_connections; // open now, by peer "address:port"
    // Weak, so that the list does not keep finished relays alive; forward() drops the expired ones
    // each time it adds one.
    std::vector<std::weak_ptr<ApiRelay>> m_relays;

    std::mutex m_throttleLock;
    // Keyed by address without the port, so opening a new connection does not reset the wait.
    QHash<QString, PeerRecord> m_failures;
};

LocalApiServer::LocalApiServer(ApiEngineBroker *broker, ApiRequestLog *log, QObject *parent)
    : QObject(parent)
    , m_broker(broker)
    , m_log(log)
{
}

LocalApiServer::~LocalApiServer()
{
    stop();
}

// Replaces whatever was running. If the bind fails, the former server is not brought back: the
// object stays stopped, with the reason in m_error.
bool LocalApiServer::start(const LocalApiSettings &settings, const QString &key)
{
    // Stopped before the new bind, so that a restart on the same port does not find it taken by
    // its own predecessor.
    stop();
    m_settings = settings;
    Front::Config config;
    for (const QString &origin : settings.origins)
        config.origins.insert(origin.trimmed().toLower().toUtf8());
    config.key = key.toUtf8();
    auto front = std::make_unique<Front>(std::move(config), m_broker, m_log);
    int port = 0;
    QString error;
    if (!front->bind(settings.listenHost(), settings.port, &port, &error)) {
        m_error = error;
        Q_EMIT changed();
        return false;
    }
    // The names a request may give: the loopback ones, and this computer's addresses when it
    // listens on the network.
    QList<QString> own;
    // The addresses are read once, at start: one the computer obtains later is refused as a Host
    // until the next start(). Addresses with a scope are left out, as their text carries an
    // interface suffix such as "%eth0".
    if (!QHostAddress(settings.listenHost()).isLoopback()) {
        const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
        for (const QHostAddress &address : addresses) {
            if (!address.isLoopback() && address.scopeId().isEmpty())
                own << address.toString();
        }
    }
    front->setHosts(ApiProtocol::allowedHosts(port, own));
    front->run();
    m_front = std::move(front);
    m_port = port;
    // The stored settings take the port really bound, which differs from the requested one when
    // that was 0.
    m_settings.port = port;
    m_error.clear();
    // Emitted last, so that receivers already see the new port, the cleared error and
    // isListening() as true.
    Q_EMIT changed();
    return true;
}

void LocalApiServer::stop()
{
    if (!m_front)
        return;
    // Comes before close(), which joins the listener: a worker still waiting for a model would
    // hold up that join.
    if (m_broker)
        m_broker->refuseWaiting();
    m_front->close();
    m_front.reset();
    Q_EMIT changed();
}

bool LocalApiServer::isListening() const
{
    // Follows the existence of the Front, set after a successful bind and cleared by stop(); the
    // state of the listener thread is not consulted.
    return m_front != nullptr;
}
