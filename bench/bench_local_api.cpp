// The local API ("Serveur local") against the stand-in llama-server that EngineManager starts,
// each figure taken through Nimbrel's server and directly against the engine in the same run:
//
//  1. time to the first streamed byte of 200 short streamed chat answers each way, one after
//     the other: medians, 90th percentiles and the difference of the medians (goal: +1 ms at
//     most on loopback);
//  2. throughput of an answer of 20 000 SSE events (one small chunk per word, no pause
//     between them): events per second each way and their ratio (goal: at least 0.98);
//  3. eight clients streaming at once (the broker runs two and queues the others, so all
//     eight must complete) while a 1 ms timer on the main thread finds its stalls: their
//     99th percentile (goal: 16 ms at most) and whether all eight completed.
//
// The clients are plain sockets on threads of their own, writing the request by hand and
// reading with poll() then recv(): no client-side buffering stands between the bytes and the
// clock, and the main thread stays free for the broker, which hands out the slots there. The
// stand-in streams in chunked encoding, as llama-server does, and writes each event in two
// pieces (its "data:" line, then the blank line).
//
// The stalls are those of this process's main-thread event loop, the one that hosts LocalApi
// and its broker as the window's does; no MainWindow is made (that needs the UI library), so
// the window's own painting is not among them.
#include "BenchSupport.h"
#include "FakeEngine.h"

#include "api/LocalApi.h"
#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "engine/EngineManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const QString modelId = QStringLiteral("tiny/Tiny-Instruct-GGUF");
const QByteArray apiKey = "cle-du-banc-0123456789";

constexpr int firstByteRounds = 200;
constexpr int firstByteWarmUp = 10;
constexpr int throughputEvents = 20000; // the words, the finishing chunk and [DONE]
constexpr int throughputRuns = 12;
constexpr int concurrentClients = 8;
constexpr int concurrentWords = 500;

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[size_t(double(values.size() - 1) * fraction)];
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What one streamed request gave its client.
struct Streamed
{
    int status = 0;
    double firstMs = -1; // from connect() to the first byte of the body (inside its first chunk)
    double endMs = -1;   // to the end of the answer (the server closes: "Connection: close")
    int events = 0;      // "data:" lines of the body
    bool done = false;   // "data: [DONE]" came
    std::string error;

    bool complete(int expectedEvents) const { return status == 200 && done && events == expectedEvents; }
};

// The body of a chunked answer.
std::string unchunked(const std::string &raw, size_t from)
{
    std::string body;
    body.reserve(raw.size() - from);
    size_t at = from;
    while (at < raw.size()) {
        const size_t eol = raw.find("\r\n", at);
        if (eol == std::string::npos)
            break;
        const size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
        if (size == 0)
            break;
        body.append(raw, eol + 2, size);
        at = eol + 2 + size + 2;
    }
    return body;
}

// A POST of `body` to /v1/chat/completions on the loopback `port`, read to its end.
Streamed streamChat(int port, const QByteArray &key, const QByteArray &body)
{
    const std::string request = ("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                                 + "\r\nAuthorization: Bearer " + key
                                 + "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\nConnection: close\r\n"
                                   "Content-Length: "
                                 + QByteArray::number(body.size()) + "\r\n\r\n" + body)
                                    .toStdString();
    Streamed result;
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0) {
        result.error = "socket";
        return result;
    }
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const Clock::time_point start = Clock::now();
    if (::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        result.error = "connect";
        ::close(socket);
        return result;
    }
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t wrote = ::send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            result.error = "send";
            ::close(socket);
            return result;
        }
        sent += size_t(wrote);
    }

    std::string raw;
    raw.reserve(64 * 1024);
    std::vector<char> buffer(64 * 1024);
    size_t headEnd = std::string::npos;
    bool chunked = false;
    for (;;) {
        // Waits in poll() before each read, as curl, Qt and the client libraries do (and as
        // Nimbrel's relay reads the engine). A reader asleep in recv() itself makes the
        // stand-in pay a wake-up for each of its writes: that slowed the direct stream by a
        // quarter here, and put Nimbrel, read by its relay, ahead of the engine.
        pollfd watched{socket, POLLIN, 0};
        const int ready = ::poll(&watched, 1, 120000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            result.error = "timeout";
            break;
        }
        const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0)
                result.error = "recv";
            break;
        }
        raw.append(buffer.data(), size_t(got));
        if (result.firstMs >= 0)
            continue;
        if (headEnd == std::string::npos) {
            headEnd = raw.find("\r\n\r\n");
            if (headEnd == std::string::npos)
                continue;
            const QByteArray head = QByteArray::fromStdString(raw.substr(0, headEnd)).toLower();
            result.status = head.mid(9, 3).toInt();
            chunked = head.contains("\r\ntransfer-encoding: chunked");
        }
        size_t content = headEnd + 4;
        if (chunked) {
            const size_t eol = raw.find("\r\n", content);
            if (eol == std::string::npos)
                continue;
            content = eol + 2;
        }
        if (raw.size() > content)
            result.firstMs = millisecondsSince(start);
    }
    result.endMs = millisecondsSince(start);
    ::close(socket);
    if (headEnd == std::string::npos) {
        if (result.error.empty())
            result.error = "no answer";
        return result;
    }

    const std::string text = chunked ? unchunked(raw, headEnd + 4) : raw.substr(headEnd + 4);
    for (size_t at = text.find("data:"); at != std::string::npos; at = text.find("data:", at + 5)) {
        if (at == 0 || text[at - 1] == '\n')
            ++result.events;
    }
    result.done = text.find("data: [DONE]") != std::string::npos;
    return result;
}

QByteArray chatBody(bool withMaxTokens)
{
    QJsonObject body{{QStringLiteral("model"), modelId},
                     {QStringLiteral("stream"), true},
                     {QStringLiteral("messages"), QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                                         {QStringLiteral("content"), QStringLiteral("Bonjour")}}}}};
    // Nimbrel adds the user's answer length to what it passes on: the direct request carries
    // it too, so the engine reads the same body both ways.
    if (withMaxTokens)
        body.insert(QStringLiteral("max_tokens"), 512);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// The stand-in's answers from the next request on: `words` words, `delayMs` between deliveries.
bool script(const QString &path, int words, int delayMs)
{
    QStringList text;
    text.reserve(words);
    for (int i = 0; i < words; ++i)
        text << QStringLiteral("mot%1").arg(i);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QJsonArray answers{QJsonObject{{QStringLiteral("reply"), text.join(QLatin1Char(' '))}, {QStringLiteral("delayMs"), delayMs}}};
    return file.write(QJsonDocument(answers).toJson(QJsonDocument::Compact)) > 0;
}

// Runs `work` on a thread of its own while the main thread serves its event loop (the broker
// answers there); returns once it is over.
void runBeside(const std::function<void()> &work)
{
    QEventLoop loop;
    std::thread worker([&] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    QCoreApplication app(argc, argv);

    FakeEngine fake;
    QTemporaryDir scratch;
    const QString repliesFile = scratch.filePath(QStringLiteral("replies.json"));
    if (!script(repliesFile, 2, 0))
        return 1;
    fake.set("FAKE_LLAMA_REPLIES_FILE", repliesFile.toUtf8());
    fake.set("FAKE_LLAMA_REQUEST_FILE", QByteArray()); // not every body on disk
    fake.set("FAKE_LLAMA_CHUNKED", "1");                // as llama-server sends a stream

    QDir().mkpath(AppPaths::support());
    QFile registry(AppPaths::registryURL());
    if (!registry.open(QIODevice::WriteOnly))
        return 1;
    registry.write(QJsonDocument(QJsonArray{FakeEngine::makeModel(modelId).toJson()}).toJson());
    registry.close();

    ModelStore store;
    EngineManager engine(fake.config());
    LocalApi api(&engine, &store);
    LocalApiSettings settings;
    settings.enabled = true;
    settings.port = 0;
    if (!api.serve(settings, QString::fromLatin1(apiKey))) {
        std::fprintf(stderr, "the local server did not listen: %s\n", qPrintable(api.error()));
        return 1;
    }
    const int nimbrelPort = api.port();
    const QByteArray viaNimbrel = chatBody(false);
    const QByteArray direct = chatBody(true);

    // The first request loads the model; the engine's address is known from then on.
    Streamed loading;
    runBeside([&] { loading = streamChat(nimbrelPort, apiKey, viaNimbrel); });
    if (loading.status != 200 || !engine.chatURL()) {
        std::fprintf(stderr, "the model did not load through the local server (status %d %s)\n", loading.status,
                     loading.error.c_str());
        return 1;
    }
    const int enginePort = QUrl(*engine.chatURL()).port();
    const QByteArray engineKey = engine.apiKey();
    bool failed = false;

    // 1. Time to the first streamed byte, the two ways taking turns.
    std::vector<double> firstNimbrel;
    std::vector<double> firstDirect;
    runBeside([&] {
        for (int round = 0; round < firstByteWarmUp + firstByteRounds; ++round) {
            const Streamed ours = streamChat(nimbrelPort, apiKey, viaNimbrel);
            const Streamed theirs = streamChat(enginePort, engineKey, direct);
            if (!ours.complete(4) || !theirs.complete(4)) {
                failed = true;
                std::fprintf(stderr, "a short answer did not come whole (%d %s / %d %s)\n", ours.status, ours.error.c_str(),
                             theirs.status, theirs.error.c_str());
                return;
            }
            if (round < firstByteWarmUp)
                continue;
            firstNimbrel.push_back(ours.firstMs);
            firstDirect.push_back(theirs.firstMs);
        }
    });
    if (failed)
        return 1;
    const double medianNimbrel = Bench::median(firstNimbrel);
    const double medianDirect = Bench::median(firstDirect);
    std::printf("local_api: premier octet de %d réponses en flux, direct : médiane %.3f ms, p90 %.3f ms\n", firstByteRounds,
                medianDirect, percentile(firstDirect, 0.9));
    std::printf("local_api: premier octet de %d réponses en flux, par Nimbrel : médiane %.3f ms, p90 %.3f ms\n", firstByteRounds,
                medianNimbrel, percentile(firstNimbrel, 0.9));
    std::printf("local_api: écart des médianes : %+.3f ms (objectif <= +1 ms)\n", medianNimbrel - medianDirect);
    std::fflush(stdout);

    // 2. Throughput: 20 000 events sent as fast as the stand-in can, timed from the first body
    // byte to the end of the answer (the stand-in writes the whole body out beforehand, the
    // same both ways, which this leaves out).
    if (!script(repliesFile, throughputEvents - 2, 0))
        return 1;
    std::vector<double> rateNimbrel;
    std::vector<double> rateDirect;
    runBeside([&] {
        for (int run = 0; run <= throughputRuns; ++run) {
            const Streamed theirs = streamChat(enginePort, engineKey, direct);
            const Streamed ours = streamChat(nimbrelPort, apiKey, viaNimbrel);
            if (!ours.complete(throughputEvents) || !theirs.complete(throughputEvents)) {
                failed = true;
                std::fprintf(stderr, "a long answer did not come whole (%d, %d events / %d, %d events)\n", ours.status, ours.events,
                             theirs.status, theirs.events);
                return;
            }
            if (run == 0)
                continue; // warm-up
            rateNimbrel.push_back(ours.events / ((ours.endMs - ours.firstMs) / 1e3));
            rateDirect.push_back(theirs.events / ((theirs.endMs - theirs.firstMs) / 1e3));
        }
    });
    if (failed)
        return 1;
    const double throughputNimbrel = Bench::median(rateNimbrel);
    const double throughputDirect = Bench::median(rateDirect);
    std::printf("local_api: débit sur %d événements (médiane de %d), direct : %.0f événements/s\n", throughputEvents, throughputRuns,
                throughputDirect);
    std::printf("local_api: débit sur %d événements (médiane de %d), par Nimbrel : %.0f événements/s\n", throughputEvents,
                throughputRuns, throughputNimbrel);
    std::printf("local_api: rapport Nimbrel/direct : %.3f (objectif >= 0.98)\n", throughputNimbrel / throughputDirect);
    std::fflush(stdout);

    // 3. Eight clients at once, the main thread's stalls measured as bench_chat_ui does: the
    // gaps between the ticks of a 1 ms timer, the main thread waiting in an event loop.
    if (!script(repliesFile, concurrentWords, 1))
        return 1;
    std::vector<Streamed> concurrent(concurrentClients);
    std::vector<double> gaps;
    gaps.reserve(20000);
    double wallMs = 0;
    {
        QEventLoop loop;
        Clock::time_point tick = Clock::now();
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
            const Clock::time_point now = Clock::now();
            gaps.push_back(std::chrono::duration<double, std::milli>(now - tick).count());
            tick = now;
        });
        QTimer::singleShot(180000, &loop, [&] { loop.exit(1); });
        std::atomic<int> left{concurrentClients};
        std::vector<std::thread> clients;
        const Clock::time_point start = Clock::now();
        tick = start;
        ticker.start();
        for (int i = 0; i < concurrentClients; ++i) {
            clients.emplace_back([&, i] {
                concurrent[size_t(i)] = streamChat(nimbrelPort, apiKey, viaNimbrel);
                if (--left == 0)
                    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
            });
        }
        const int exited = loop.exec();
        ticker.stop();
        wallMs = millisecondsSince(start);
        for (std::thread &client : clients)
            client.join();
        if (exited != 0)
            std::fprintf(stderr, "the eight clients were not all answered within 3 minutes\n");
    }
    int completed = 0;
    double lastFirstMs = 0;
    for (const Streamed &answer : concurrent) {
        if (answer.complete(concurrentWords + 2))
            ++completed;
        else
            std::fprintf(stderr, "a client was not answered whole: status %d, %d events %s\n", answer.status, answer.events,
                         answer.error.c_str());
        lastFirstMs = std::max(lastFirstMs, answer.firstMs);
    }
    std::printf("local_api: %d clients en même temps (%d mots chacun) : %d terminés sur %d en %.0f ms, "
                "le dernier servi a attendu son premier octet %.0f ms\n",
                concurrentClients, concurrentWords, completed, concurrentClients, wallMs, lastFirstMs);
    std::printf("local_api: blocages du fil principal pendant ce temps : p99 %.2f ms, max %.2f ms sur %zu tics (objectif p99 <= 16 ms)\n",
                percentile(gaps, 0.99), percentile(gaps, 1.0), gaps.size());

    api.stop();
    engine.stop();
    return completed == concurrentClients ? 0 : 1;
}
