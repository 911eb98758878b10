/*
 * Turns texts into unit-length vectors by driving a llama-server child process over HTTP on the
 * loopback address. A call to embed() counts itself in m_inFlight, has ensureRunning() start the
 * process or join a start under way, then sends its batches through embedBatch(), whose replies
 * parseEmbeddings() checks and normalises. hold() and letGo() use the same counter for callers
 * that send their own requests, and the idle timer is armed when it falls back to zero. The
 * methods are coroutines, so this object may be stopped or destroyed at a co_await. After such a
 * wait they look at a QPointer to themselves, at m_closing or at m_generation before going on.
 */
#include "documents/EmbeddingEngine.h"

#include "catalogue/GgufFile.h"
#include "engine/EngineProcessHandle.h"
#include "engine/ServerContract.h"
#include "engine/SystemInfo.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QProcess>
#include <QTimer>
#include <QUuid>

#include <cmath>
#include <csignal>
#include <sys/prctl.h>

namespace {

// Beyond this a reply is not read: a batch of vectors of 4 096 numbers takes a few hundred kilobytes.
constexpr qint64 largestEmbeddingReply = qint64(64) * 1024 * 1024;
// A passage is a few hundred words; this keeps any text within the server's batch of tokens.
constexpr int longestEmbeddedText = 6000;

// Deletion is deferred because a coroutine can resume, and finish, inside the reply's own finished
// signal, when deleting the sender directly would be unsafe.
struct EmbeddingReplyDeleter
{
    void operator()(QObject *object) const { object->deleteLater(); }
};


// The vectors of an OpenAI embeddings answer, in input order and of unit length; none when the
// answer is not `count` vectors of one dimension.
std::optional<QList<QList<float>>> parseEmbeddings(const QByteArray &body, qsizetype count)
{
    const QJsonArray data = QJsonDocument::fromJson(body).object().value(QStringLiteral("data")).toArray();
    if (data.size() != count)
        return std::nullopt;
    // One slot per text, filled by the item's own "index", so the answer may list its items in
    // another order. With exactly `count` items, each index in range and none repeated, no slot
    // can stay empty.
    QList<QList<float>> vectors(count);
    qsizetype dimension = -1;
    for (const QJsonValue &item : data) {
        const QJsonObject object = item.toObject();
        const qsizetype index = object.value(QStringLiteral("index")).toInteger(-1);
        const QJsonArray numbers = object.value(QStringLiteral("embedding")).toArray();
        if (index < 0 || index >= count || !vectors[index].isEmpty() || numbers.isEmpty())
            return std::nullopt;
        if (dimension >= 0 && numbers.size() != dimension)
            return std::nullopt;
        dimension = numbers.size();
        QList<float> vector;
        vector.reserve(dimension);
        double norm = 0;
        for (const QJsonValue &number : numbers) {
            const double value = number.toDouble();
            norm += value * value;
            vector << float(value);
        }
        // Written as a negation so that NaN is refused along with zero: neither could be scaled to
        // unit length.
        if (!(norm > 0) || !std::isfinite(norm))
            return std::nullopt;
        // For the vector (3, 4) the sum of squares is 25 and the scale 0.2, which gives (0.6,
        // 0.8).
        const float scale = float(1.0 / std::sqrt(norm));
        for (float &value : vector)
            value *= scale;
        vectors[index] = vector;
    }
    return vectors;
}

} // namespace

EmbeddingEngine::EmbeddingEngine(std::function<QString()> executable, QObject *parent)
    : EmbeddingEngine(std::move(executable), Options{}, parent)
{
}

EmbeddingEngine::EmbeddingEngine(std::function<QString()> executable, Options options, QObject *parent)
    : QObject(parent)
    , m_executable(std::move(executable))
    , m_options(options)
    , m_handle(std::make_shared<EngineProcessHandle>())
    , m_apiKey(QUuid::createUuid().toByteArray(QUuid::Id128) + QUuid::createUuid().toByteArray(QUuid::Id128))
    , m_idle(new QTimer(this))
{
    m_idle->setSingleShot(true);
    m_idle->setInterval(m_options.idle);
    connect(m_idle, &QTimer::timeout, this, &EmbeddingEngine::idleCheck);
    // The quit handler holds a weak pointer, so the connection does not prolong the handle's life.
    std::weak_ptr<EngineProcessHandle> handle = m_handle;
    if (QCoreApplication *app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [handle] {
            if (auto alive = handle.lock())
                alive->terminate();
        });
    }
}

// m_closing is needed because a QPointer to this object is cleared only later, in QObject's
// destructor: coroutines resumed by the aborts below would still see a valid `self`.
// waitForHealth() tests the generation instead, hence the increment before the aborts.
EmbeddingEngine::~EmbeddingEngine()
{
    // The aborted requests resume their callers at once, with no vectors.
    m_closing = true;
    ++m_generation;
    for (QNetworkReply *reply : m_network.findChildren<QNetworkReply *>())
        reply->abort();
    stop();
}

QStringList EmbeddingEngine::arguments(const QString &modelPath, int port, int threads, bool filePools)
{
    const QString count = QString::number(qMax(1, threads));
    // One sequence of up to 2 048 tokens: a whole passage fits a batch, as embedding requires.
    QStringList list{QStringLiteral("-m"), modelPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
            QStringLiteral("--port"), QString::number(port), QStringLiteral("--embeddings"),
            QStringLiteral("-c"), QStringLiteral("2048"), QStringLiteral("-b"), QStringLiteral("2048"),
            QStringLiteral("-ub"), QStringLiteral("2048"), QStringLiteral("-np"), QStringLiteral("1"),
            QStringLiteral("-t"), count, QStringLiteral("-tb"), count, QStringLiteral("--device"), QStringLiteral("none")};
    if (!filePools)
        list << QStringLiteral("--pooling") << QStringLiteral("last");
    return list;
}

// The new model is not started here: the next embed() or hold() does it through ensureRunning().
// Setting an equal model leaves the running server alone.
void EmbeddingEngine::setModel(std::optional<LocalModel> model)
{
    if (model == m_model)
        return;
    m_model = std::move(model);
    stop();
}

std::optional<qint64> EmbeddingEngine::processId() const
{
    return m_handle->pid();
}

// Blocks the calling thread for up to three seconds while the process ends. Calling it with no
// process is harmless, but still bumps the generation.
void EmbeddingEngine::stop()
{
    ++m_generation;
    m_ready = false;
    m_idle->stop();
    QProcess *process = m_process;
    m_process = nullptr;
    m_handle->terminate();
    if (process) {
        // Disconnected before the wait, since waitForFinished() can emit finished: the handler set
        // in ensureRunning() must not run for a stop asked for here, which announces the change
        // itself.
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning)
            process->waitForFinished(3000);
        process->deleteLater();
        Q_EMIT runningChanged();
    }
}

// Counted as in flight before the start, so the idle timer cannot end the server meanwhile. A
// failed start gives the count back here; the caller owes a letGo() only when it received a
// Server.
QCoro::Task<std::optional<EmbeddingEngine::Server>> EmbeddingEngine::hold()
{
    QPointer<EmbeddingEngine> self(this);
    ++m_inFlight;
    m_idle->stop();
    QCoro::Task<bool> starting = ensureRunning();
    const bool running = co_await std::move(starting);
    if (!self || m_closing)
        co_return std::nullopt;
    if (!running) {
        letGo();
        co_return std::nullopt;
    }
    co_return Server{m_port, m_apiKey};
}

void EmbeddingEngine::letGo()
{
    if (m_inFlight > 0 && --m_inFlight == 0 && m_process)
        m_idle->start();
}

// The timer is single-shot, so it has to be armed again when work is still in flight.
void EmbeddingEngine::idleCheck()
{
    if (m_inFlight > 0)
        m_idle->start();
    else
        stop();
}

QCoro::Task<bool> EmbeddingEngine::ensureRunning()
{
    QPointer<EmbeddingEngine> self(this);
    // A loop and not a single test: stop() emits runningChanged too, while the start is still
    // unwinding, and another waiter may have begun a new start first.
    while (m_starting) {
        co_await qCoro(this, &EmbeddingEngine::runningChanged);
        if (!self)
            co_return false;
    }
    if (m_ready && m_process && m_process->state() == QProcess::Running)
        co_return true;
    if (!m_model)
        co_return false;
    // Clears away a process that is present but not ready, and moves the generation on before this
    // start records it.
    stop();
    const QString exe = m_executable ? m_executable() : QString();
    const int port = ServerContract::freeLoopbackPort();
    if (exe.isEmpty() || !QFileInfo(exe).isExecutable() || port <= 0 || !m_model->existsOnDisk())
        co_return false;

    auto *process = new QProcess(this);
    const QString exeDir = QFileInfo(exe).absolutePath();
    process->setProgram(exe);
    process->setWorkingDirectory(exeDir);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The executable's directory goes first, so libraries beside it are found before others. An
    // empty old value adds no colon, because the loader reads an empty entry as the current
    // directory.
    const QString libraryPath = environment.value(QStringLiteral("LD_LIBRARY_PATH"));
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"),
                       libraryPath.isEmpty() ? exeDir : exeDir + QLatin1Char(':') + libraryPath);
    // The secret goes through the environment, never the command line that other users see.
    environment.insert(QStringLiteral("LLAMA_API_KEY"), QString::fromLatin1(m_apiKey));
    process->setProcessEnvironment(environment);
    // Half the chat engine's threads: the passages are embedded in the background, beside a chat.
    const int threads = qMax(1, SystemInfo::serverThreadCount(SystemInfo::physicalCores(), SystemInfo::activeProcessors()) / 2);
    std::optional<GgufFile::Architecture> architecture;
    {
        // Only the first mebibyte is read, not the whole model. If the file cannot be opened or
        // its header understood, no pooling is assumed and arguments() asks for the last token's.
        QFile file(m_model->fileURL());
        if (file.open(QIODevice::ReadOnly))
            architecture = GgufFile::architectureFromHeader(file.read(1 << 20));
    }
    process->setArguments(arguments(m_model->fileURL(), port, threads, architecture && architecture->pooling));
    // Nobody reads the server's output; left on pipes, it would pile up in QProcess's buffers.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // If Nimbrel dies, however it dies, the kernel ends the server too.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process->start();
    if (!process->waitForStarted()) {
        delete process;
        co_return false;
    }
    const qint64 pid = process->processId();
    m_handle->setPid(pid);
    m_process = process;
    m_port = port;
    std::weak_ptr<EngineProcessHandle> handle = m_handle;
    // Handles a server that ends by itself. The pid is captured because processId() no longer
    // gives it once the process has finished. With m_process cleared, the next ensureRunning()
    // starts another.
    connect(process, &QProcess::finished, this, [this, process, pid, handle] {
        if (auto alive = handle.lock())
            alive->clearIf(pid);
        if (m_process == process) {
            m_process = nullptr;
            m_ready = false;
            process->deleteLater();
            Q_EMIT runningChanged();
        }
    });

    // No co_await lies between the loop above and this line, so two callers cannot both start a
    // server.
    m_starting = true;
    const quint64 generation = m_generation;
    QCoro::Task<bool> health = waitForHealth(process);
    const bool healthy = co_await std::move(health);
    if (!self || m_closing)
        co_return false;
    m_starting = false;
    // A stop during the wait changes the generation, while a process that died by itself only
    // clears m_process, so both are compared.
    const bool current = generation == m_generation && m_process == process;
    m_ready = healthy && current;
    if (!m_ready && current)
        stop();
    // Wakes the callers waiting in the loop above; m_starting must already be false, or they would
    // go back to waiting.
    Q_EMIT runningChanged();
    co_return m_ready;
}

// Polls until the server answers 200. Another status or a network error means not yet, while the
// end of the process or a changed generation gives up at once.
QCoro::Task<bool> EmbeddingEngine::waitForHealth(QPointer<QProcess> process)
{
    QPointer<EmbeddingEngine> self(this);
    const QUrl url(ServerContract::baseURL(m_port) + QStringLiteral("/health"));
    QElapsedTimer clock;
    clock.start();
    const quint64 generation = m_generation;
    while (clock.elapsed() < m_options.startTimeout.count()) {
        if (!process || process->state() != QProcess::Running)
            co_return false;
        QNetworkRequest request(url);
        // Keeps one silent connection from using up the whole start timeout.
        request.setTransferTimeout(2000);
        const std::unique_ptr<QNetworkReply, EmbeddingReplyDeleter> reply(m_network.get(request));
        reply->setReadBufferSize(64 * 1024);
        co_await reply.get();
        if (!self || generation != m_generation)
            co_return false;
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
            co_return true;
        QTimer pause;
        pause.setSingleShot(true);
        // Quick polls for the first two seconds catch a small model as soon as it is ready; after
        // that, four a second are enough.
        pause.start(clock.elapsed() < 2000 ? 25 : 250);
        co_await pause;
        if (!self || generation != m_generation)
            co_return false;
    }
    co_return false;
}

QCoro::Task<std::optional<QList<QList<float>>>> EmbeddingEngine::embed(QStringList texts)
{
    QPointer<EmbeddingEngine> self(this);
    if (texts.isEmpty())
        co_return QList<QList<float>>{};
    ++m_inFlight;
    m_idle->stop();
    QList<QList<float>> vectors;
    bool failed = false;
    // With batches of 4, ten texts go as 4, 4 and 2. The server is checked before each batch, so
    // one that stopped in between is started again.
    for (qsizetype from = 0; from < texts.size() && !failed; from += m_options.batch) {
        QCoro::Task<bool> starting = ensureRunning();
        const bool running = co_await std::move(starting);
        if (!self || m_closing)
            co_return std::nullopt;
        if (!running) {
            // Leaves the loop instead of returning, so that the in-flight count is still given
            // back below.
            failed = true;
            break;
        }
        QCoro::Task<std::optional<QList<QList<float>>>> batch = embedBatch(texts.mid(from, m_options.batch));
        const std::optional<QList<QList<float>>> some = co_await std::move(batch);
        if (!self || m_closing)
            co_return std::nullopt;
        if (!some)
            failed = true;
        else
            vectors << *some;
    }
    if (!self)
        co_return std::nullopt;
    if (--m_inFlight == 0 && m_process)
        m_idle->start();
    // All or nothing: one failed batch discards the vectors of the earlier ones, so a result
    // always matches the texts one for one.
    if (failed)
        co_return std::nullopt;
    co_return vectors;
}

QCoro::Task<std::optional<QList<QList<float>>>> EmbeddingEngine::embedBatch(QStringList texts)
{
    QPointer<EmbeddingEngine> self(this);
    QJsonArray input;
    for (const QString &text : std::as_const(texts))
        input << text.left(longestEmbeddedText);
    QNetworkRequest request(QUrl(ServerContract::baseURL(m_port) + QStringLiteral("/v1/embeddings")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer " + m_apiKey);
    request.setTransferTimeout(int(m_options.requestTimeout.count()));
    // Asks for plain JSON numbers, the form parseEmbeddings() reads.
    const QJsonObject body{{QStringLiteral("input"), input}, {QStringLiteral("encoding_format"), QStringLiteral("float")}};
    const std::unique_ptr<QNetworkReply, EmbeddingReplyDeleter> reply(
        m_network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
    QByteArray received;
    bool tooLarge = false;
    QNetworkReply *raw = reply.get();
    connect(raw, &QIODevice::readyRead, raw, [raw, &received, &tooLarge] {
        received += raw->readAll();
        if (received.size() > largestEmbeddingReply && !tooLarge) {
            // Set before the abort, which can resume the coroutine at once; the lambda touches
            // none of its captured variables afterwards.
            tooLarge = true;
            raw->abort();
        }
    });
    co_await raw;
    if (!self || m_closing)
        co_return std::nullopt;
    if (!tooLarge)
        received += raw->readAll();
    if (tooLarge || raw->error() != QNetworkReply::NoError
        || raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        co_return std::nullopt;
    co_return parseEmbeddings(received, texts.size());
}
