#include "api/ApiRelay.h"

#include <httplib.h>

#include <chrono>

ApiRelay::ApiRelay(int port, std::string engineKey, std::string path, std::string body)
{
    m_thread = std::thread(&ApiRelay::run, this, port, std::move(engineKey), std::move(path), std::move(body));
}

ApiRelay::~ApiRelay()
{
    abort();
    if (m_thread.joinable())
        m_thread.join();
}

void ApiRelay::run(int port, std::string engineKey, std::string path, std::string body)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(5));
    // A long prompt is read before the first token comes: minutes on a slow processor.
    client.set_read_timeout(std::chrono::minutes(10));
    client.set_write_timeout(std::chrono::seconds(30));
    client.set_tcp_nodelay(true);
    client.set_keep_alive(false);
    {
        std::lock_guard lock(m_lock);
        if (m_aborted)
            return finish(false);
        m_client = &client;
    }

    httplib::Request request;
    request.method = "POST";
    request.path = path;
    request.headers = {{"Authorization", "Bearer " + engineKey}, {"Accept", "*/*"}};
    request.body = std::move(body);
    request.set_header("Content-Type", "application/json");
    request.response_handler = [this](const httplib::Response &response) {
        std::lock_guard lock(m_lock);
        m_head.reached = true;
        m_head.status = response.status;
        m_head.contentType = response.get_header_value("Content-Type");
        m_headKnown = true;
        m_changed.notify_all();
        return !m_aborted;
    };
    request.content_receiver = [this](const char *data, size_t length, uint64_t, uint64_t) {
        std::unique_lock lock(m_lock);
        // A client that reads slowly holds the engine back rather than filling memory.
        m_changed.wait(lock, [this] { return m_aborted || m_pieces.size() < maxPending; });
        if (m_aborted)
            return false;
        m_pieces.emplace_back(data, length);
        m_tail.append(data, length);
        // Trimmed once it is twice its size, not at every piece: a long answer never moves
        // the whole tail for each token.
        if (m_tail.size() > 2 * tailSize)
            m_tail.erase(0, m_tail.size() - tailSize);
        m_changed.notify_all();
        return true;
    };

    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    const bool sent = client.send(request, response, error);

    std::lock_guard lock(m_lock);
    m_client = nullptr;
    if (!m_headKnown)
        m_head.error = httplib::to_string(error);
    finishLocked(sent);
}

void ApiRelay::finish(bool sent)
{
    std::lock_guard lock(m_lock);
    finishLocked(sent);
}

void ApiRelay::finishLocked(bool sent)
{
    m_headKnown = true;
    m_completed = sent && !m_aborted;
    m_finished = true;
    m_changed.notify_all();
}

template<typename Ready>
void ApiRelay::waitWatching(std::unique_lock<std::mutex> &lock, const ClientGone &clientGone, Ready ready)
{
    if (!clientGone) {
        m_changed.wait(lock, ready);
        return;
    }
    while (!m_changed.wait_for(lock, std::chrono::milliseconds(200), ready)) {
        if (clientGone()) {
            abortLocked();
            return;
        }
    }
}

ApiRelay::Head ApiRelay::waitForHead(const ClientGone &clientGone)
{
    std::unique_lock lock(m_lock);
    waitWatching(lock, clientGone, [this] { return m_headKnown || m_aborted; });
    if (!m_headKnown)
        return Head{false, 0, {}, "aborted"};
    return m_head;
}

bool ApiRelay::next(std::string *piece, const ClientGone &clientGone)
{
    std::unique_lock lock(m_lock);
    waitWatching(lock, clientGone, [this] { return !m_pieces.empty() || m_finished || m_aborted; });
    if (m_aborted || m_pieces.empty())
        return false;
    // Everything that has come meanwhile leaves in one write: a client that reads slower than
    // the engine sends gets fewer, larger pieces, never a later one.
    *piece = std::move(m_pieces.front());
    m_pieces.pop_front();
    while (!m_pieces.empty()) {
        piece->append(m_pieces.front());
        m_pieces.pop_front();
    }
    m_changed.notify_all();
    return true;
}

std::string ApiRelay::rest(size_t limit)
{
    std::string all;
    std::string piece;
    while (all.size() < limit && next(&piece))
        all += piece;
    return all.substr(0, limit);
}

void ApiRelay::abort()
{
    std::lock_guard lock(m_lock);
    abortLocked();
}

void ApiRelay::abortLocked()
{
    m_aborted = true;
    // Shutting the socket down is the one thing another thread may do to it: the engine sees
    // its client gone even while it is still reading the prompt.
    if (m_client)
        static_cast<httplib::Client *>(m_client)->stop();
    m_changed.notify_all();
}

std::string ApiRelay::tail() const
{
    std::lock_guard lock(m_lock);
    return m_tail;
}

bool ApiRelay::completed() const
{
    std::lock_guard lock(m_lock);
    return m_completed;
}
