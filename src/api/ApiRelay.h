#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// One request passed on to the engine, and its answer coming back piece by piece as the
// engine sends it: nothing is held beyond what the client has not taken yet. The request runs
// on a thread of its own so that the caller can answer its client while it streams; abort()
// (or the destructor) closes the engine's connection, which makes llama-server stop the
// generation at its next token.
class ApiRelay
{
public:
    struct Head
    {
        bool reached = false; // false: the engine did not answer at all
        int status = 0;
        std::string contentType;
        std::string error; // why it was not reached
    };

    ApiRelay(int port, std::string engineKey, std::string path, std::string body);
    ~ApiRelay();
    ApiRelay(const ApiRelay &) = delete;
    ApiRelay &operator=(const ApiRelay &) = delete;

    // Asked a few times a second while the engine has nothing to send (a long prompt is being
    // read): true once the client has gone, which aborts the request there and then.
    using ClientGone = std::function<bool()>;

    // Waits for the status line and headers.
    Head waitForHead(const ClientGone &clientGone = {});
    // Waits for what the engine sent since the last call; false once the answer is over (or
    // aborted).
    bool next(std::string *piece, const ClientGone &clientGone = {});
    // The whole rest of the answer, up to `limit` bytes: for a short error body.
    std::string rest(size_t limit);
    void abort();

    // The last bytes that went through, where the usage and timings are.
    std::string tail() const;
    // The engine ended the answer itself (not cut, not aborted).
    bool completed() const;

    // Pieces that may wait for a slow client before the engine is held back: a client that
    // stops reading does not make Nimbrel hold a whole answer.
    static constexpr size_t maxPending = 256;
    static constexpr size_t tailSize = 16 * 1024;

private:
    void run(int port, std::string engineKey, std::string path, std::string body);
    void finish(bool sent);
    void finishLocked(bool sent);
    void abortLocked();
    // Waits under `lock` until `ready`, or until `clientGone` says the client left (then aborts).
    template<typename Ready>
    void waitWatching(std::unique_lock<std::mutex> &lock, const ClientGone &clientGone, Ready ready);

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    Head m_head;
    bool m_headKnown = false;
    std::deque<std::string> m_pieces;
    bool m_finished = false;
    bool m_completed = false;
    bool m_aborted = false;
    std::string m_tail;
    void *m_client = nullptr; // the engine's connection while it is open (httplib::Client)
    std::thread m_thread;
};
