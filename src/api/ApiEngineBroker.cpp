/*
 * Hands requests of the local API a lease on an engine and takes it back, with the slot and queue
 * counts kept on the main thread. An HTTP thread enters through acquireBlocking(), which queues
 * acquire() there and waits on a future. acquire() checks the model, passes embedding requests to
 * embeddingLease(), and otherwise takes a slot, loads the model if needed and returns the lease. A
 * granted lease has to come back through release(), which frees its slot and, once none is in use,
 * starts the unload timer. Threads meet in the model snapshot and in a blocking call's Pending
 * record, each under its own mutex.
 */
#include "api/ApiEngineBroker.h"

#include "catalogue/EmbeddingModels.h"
#include "catalogue/ModelStore.h"
#include "chat/ChatSettings.h"
#include "documents/EmbeddingEngine.h"
#include "engine/EngineManager.h"

#include <QCoroTimer>

#include <future>

ApiEngineBroker::ApiEngineBroker(EngineManager *engine, ModelStore *store, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_store(store)
{
    m_unloadTimer.setSingleShot(true);
    m_unloadTimer.setInterval(std::chrono::minutes(15));
    connect(&m_unloadTimer, &QTimer::timeout, this, &ApiEngineBroker::unloadIfQuiet);
    connect(store, &ModelStore::installedChanged, this, &ApiEngineBroker::refreshSnapshot);
    connect(engine, &EngineManager::stateChanged, this, &ApiEngineBroker::refreshSnapshot);
    // Fills the snapshot now: until one of the two signals comes, models() would otherwise return
    // an empty list.
    refreshSnapshot();
}

ApiEngineBroker::~ApiEngineBroker()
{
    refuseWaiting();
}

void ApiEngineBroker::setUnloadAfter(std::chrono::milliseconds quiet)
{
    m_unloadTimer.setInterval(quiet);
}

void ApiEngineBroker::refreshSnapshot()
{
    QList<ApiProtocol::ListedModel> models;
    const std::optional<QString> active = m_engine ? m_engine->activeModelID() : std::nullopt;
    QSet<QString> seen;
    const LocalModelList installed = m_store ? m_store->installed() : LocalModelList();
    for (const LocalModel &model : installed) {
        // A repository with several files installed is listed once, by its id.
        if (seen.contains(model.id))
            continue;
        seen.insert(model.id);
        models.append({model.id, model.friendlyName(), model.author, model.installedAt, active == model.id});
    }
    // The list is built before the lock is taken, so a reader on another thread waits for one
    // assignment at most.
    const std::lock_guard lock(m_snapshotLock);
    m_snapshot = models;
}

QList<ApiProtocol::ListedModel> ApiEngineBroker::models() const
{
    const std::lock_guard lock(m_snapshotLock);
    return m_snapshot;
}

namespace {

// The id stays 0, which is what granted() tests: the status alone does not make a lease refused.
ApiLease refused(int status, const QString &message, const QString &code = {}, int retryAfter = 0)
{
    ApiLease lease;
    lease.status = status;
    lease.message = message;
    lease.code = code;
    lease.retryAfter = retryAfter;
    return lease;
}

} // namespace

void ApiEngineBroker::freeSlot()
{
    // Pairs with the ++m_inFlight in acquire(). A request refused after it took a slot comes
    // through here too, so it also restarts the quiet time.
    --m_inFlight;
    if (m_inFlight == 0)
        m_unloadTimer.start();
}

QCoro::Task<ApiLease> ApiEngineBroker::acquire(QString modelId, bool embeddings)
{
    // The broker may be destroyed while this coroutine is suspended. After each wait `self` is
    // tested before any member is touched. The model's id is taken by value for the same reason: a
    // reference could outlive its string.
    QPointer<ApiEngineBroker> self(this);
    const std::optional<LocalModel> model = m_store ? m_store->installedModel(modelId) : std::nullopt;
    if (!model)
        co_return refused(404, ApiProtocol::notInstalledMessage(modelId, models()), QStringLiteral("model_not_found"));
    // Loading an embedding model in the chat's engine would take the chat's model away for
    // nothing it can answer, and the other way round.
    const bool embeddingModel = EmbeddingModels::isEmbedding(*model);
    if (embeddingModel && !embeddings)
        co_return refused(400, QStringLiteral("« %1 » est un modèle d'embeddings : il ne répond qu'à /v1/embeddings.").arg(modelId),
                          QStringLiteral("model_not_supported"));
    if (!embeddingModel && embeddings)
        co_return refused(400, QStringLiteral("« %1 » n'est pas un modèle d'embeddings : demandez à /v1/embeddings un modèle "
                                              "d'embeddings installé.").arg(modelId),
                          QStringLiteral("model_not_supported"));
    // Embedding requests leave here, before the slots and the queue, which count only answers of
    // the chat's engine.
    if (embeddingModel) {
        QCoro::Task<ApiLease> leasing = embeddingLease(*model);
        co_return co_await std::move(leasing);
    }
    // With 2 slots and a queue of 8, two answers running and eight requests waiting, the eleventh
    // is refused and told to retry after 2 seconds.
    if (m_inFlight >= apiSlots && m_waiting >= queueLimit)
        co_return refused(429, QStringLiteral("Trop de requêtes attendent déjà le modèle : réessayez dans un instant."),
                          QStringLiteral("rate_limit_exceeded"), 2);

    // A slot of our own first: past the slots, wait in line.
    const quint64 generation = m_generation;
    ++m_waiting;
    // A short poll rather than a wake-up on a signal: every waiter looks again in turn, and
    // none is resumed twice by two releases in a row.
    while (self && m_inFlight >= apiSlots && generation == m_generation) {
        QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(5));
        co_await std::move(pause);
    }
    if (!self)
        co_return refused(503, QStringLiteral("Nimbrel s'arrête."));
    // Leaves the queue before the generation is compared, so that a request refused by
    // refuseWaiting() is not counted as waiting any longer. A request that arrives after that call
    // reads the new generation and waits normally.
    --m_waiting;
    if (generation != m_generation)
        co_return refused(503, QStringLiteral("Le serveur local s'arrête."));
    // Nothing suspends between the last look at m_inFlight and this line, so on the main thread no
    // other request can take the same slot.
    ++m_inFlight;
    // Stopped before any load: the quiet time must not run out under a request that has its slot.
    m_unloadTimer.stop();

    const auto giveBack = [this](ApiLease lease) {
        freeSlot();
        return lease;
    };

    EngineManager *engine = m_engine;
    if (!engine)
        co_return giveBack(refused(503, QStringLiteral("Le moteur n'est pas disponible.")));
    const std::optional<QString> active = engine->activeModelID();
    const bool otherInUse = active && *active != modelId;
    // With no model active nothing is in the way, and the load goes ahead even when switching is
    // forbidden.
    if (otherInUse && !m_allowSwitch) {
        co_return giveBack(refused(409,
                                   QStringLiteral("Le modèle « %1 » est en cours d'utilisation et les applications ne peuvent pas "
                                                  "changer de modèle (réglage de Nimbrel « Les applications peuvent changer de "
                                                  "modèle »). Demandez « %1 » ou autorisez le changement.")
                                       .arg(*active),
                                   QStringLiteral("model_in_use")));
    }
    // When the model is already active this is skipped and m_loadedForApi stays as it was, so a
    // model the chat opened is not marked as the API's to unload.
    if (!(active && *active == modelId)) {
        QCoro::Task<bool> loading = engine->load(*model, requesterName());
        const bool loaded = co_await std::move(loading);
        if (!self || !m_engine)
            co_return refused(503, QStringLiteral("Nimbrel s'arrête."));
        // A load that reports success is not enough: the active model must still be the one asked
        // for when this coroutine resumes.
        if (!loaded || engine->activeModelID() != modelId) {
            const EngineState state = engine->state();
            const QString why = state.kind == EngineState::Kind::Failed ? state.message
                                                                        : QStringLiteral("Le modèle n'a pas pu être chargé.");
            co_return giveBack(refused(503, why, QStringLiteral("model_not_loaded")));
        }
        m_loadedForApi = modelId;
    }

    // Held from here on: no load of another model starts while this answer runs.
    ApiLease lease;
    lease.id = m_nextLease++;
    lease.port = engine->port();
    lease.engineKey = engine->apiKey();
    lease.defaultMaxTokens = ChatSettings::maxTokens(ChatSettings::answerLength());
    m_answers.insert(lease.id, std::make_shared<EngineAnswer>(engine));
    co_return lease;
}

QCoro::Task<ApiLease> ApiEngineBroker::embeddingLease(LocalModel model)
{
    QPointer<ApiEngineBroker> self(this);
    EmbeddingEngine *server = m_documentsEmbeddings;
    // The documents' server is used only when it already has this very model; it is never switched
    // to another one for a request.
    if (!server || server->model() != model) {
        if (!m_ownEmbeddings) {
            m_ownEmbeddings = new EmbeddingEngine([engine = m_engine] { return engine ? engine->engineExe() : QString(); }, this);
        }
        server = m_ownEmbeddings;
        server->setModel(model);
    }
    QPointer<EmbeddingEngine> guarded(server);
    QCoro::Task<std::optional<EmbeddingEngine::Server>> holding = server->hold();
    const std::optional<EmbeddingEngine::Server> running = co_await std::move(holding);
    if (!self || !guarded)
        co_return refused(503, QStringLiteral("Nimbrel s'arrête."));
    if (!running)
        co_return refused(503, QStringLiteral("Le modèle d'embeddings n'a pas pu démarrer."), QStringLiteral("model_not_loaded"));
    // No slot is taken and defaultMaxTokens stays 0, a value for which ApiProtocol::bodyToSend()
    // leaves the body as it came.
    ApiLease lease;
    lease.id = m_nextLease++;
    lease.port = running->port;
    lease.engineKey = running->key;
    m_embeddingLeases.insert(lease.id, guarded);
    co_return lease;
}

void ApiEngineBroker::release(quint64 leaseId)
{
    // An id is in one of the two tables at most and leaves it here. A second release of the same
    // lease, or id 0, finds nothing and cannot free a slot twice.
    if (m_answers.remove(leaseId)) {
        freeSlot();
    } else if (const QPointer<EmbeddingEngine> server = m_embeddingLeases.take(leaseId)) {
        server->letGo();
    }
}

void ApiEngineBroker::refuseWaiting()
{
    ++m_generation;
}

void ApiEngineBroker::unloadIfQuiet()
{
    // Returning here keeps m_loadedForApi: the request that is running or waiting starts the timer
    // again when its slot is freed.
    if (!m_engine || !m_loadedForApi || m_inFlight > 0 || m_waiting > 0)
        return;
    // Someone else took the model meanwhile (the chat opened it, an agent runs on it, or
    // another one was loaded): it is theirs now.
    const bool stillOurs = m_engine->activeModelID() == m_loadedForApi && m_engine->requester() == requesterName();
    const bool heldByChat = m_engine->conversationModelID() == m_loadedForApi;
    const bool heldByAgent = m_agentsBusy && m_agentsBusy();
    if (stillOurs && !heldByChat && !heldByAgent)
        m_engine->stop();
    // Forgotten even when the model was left running for the chat or an agent; the API will not
    // unload it later unless it loads it again itself.
    m_loadedForApi.reset();
}

// Must not be called on the broker's own thread: the queued call could not run while that thread
// waits here, and the wait would last until the timeout or the cancellation.
ApiLease ApiEngineBroker::acquireBlocking(const QString &modelId, bool embeddings, std::chrono::milliseconds timeout,
                                          const std::atomic<bool> *cancelled)
{
    // The answer crosses back under a lock: a lease granted after the caller stopped waiting
    // is given back at once on the main thread.
    struct Pending
    {
        std::mutex lock;
        bool abandoned = false;
        std::promise<ApiLease> promise;
    };
    auto pending = std::make_shared<Pending>();
    std::future<ApiLease> future = pending->promise.get_future();
    const bool posted = QMetaObject::invokeMethod(
        this,
        [this, modelId, embeddings, pending] {
            QCoro::connect(acquire(modelId, embeddings), this, [this, pending](ApiLease lease) {
                const std::lock_guard lock(pending->lock);
                if (pending->abandoned) {
                    if (lease.granted())
                        release(lease.id);
                    return;
                }
                pending->promise.set_value(std::move(lease));
            });
        },
        Qt::QueuedConnection);
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Waits in steps of 50 ms so that `cancelled` is noticed soon, even under a long timeout.
    while (posted && !(cancelled && *cancelled) && std::chrono::steady_clock::now() < until) {
        if (future.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready)
            return future.get();
    }
    {
        const std::lock_guard lock(pending->lock);
        // Last look, under the lock the callback takes: either the lease is already in the future
        // and is returned, or `abandoned` is set first and the callback gives the lease back. A
        // lease cannot fall between the two.
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            return future.get();
        pending->abandoned = true;
    }
    ApiLease late;
    late.status = 503;
    late.message = QStringLiteral("Le modèle n'a pas été prêt à temps.");
    return late;
}

void ApiEngineBroker::releaseFromAnyThread(quint64 leaseId)
{
    // Returns before the lease is released; the slot is freed when the main thread's event loop
    // gets to it.
    QMetaObject::invokeMethod(this, [this, leaseId] { release(leaseId); }, Qt::QueuedConnection);
}
