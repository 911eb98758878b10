#pragma once

#include "api/ApiProtocol.h"
#include "catalogue/LocalModel.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class EmbeddingEngine;
class EngineManager;
class EngineAnswer;
class ModelStore;

// What a request of the local API is given to go ahead: the engine's address and secret for
// the model it named, or the status and French message it is answered with instead.
struct ApiLease
{
    quint64 id = 0; // 0: refused
    int status = 200;
    QString message;
    QString code;     // OpenAI's reason, such as "model_not_found"
    int retryAfter = 0; // seconds, with 429
    int port = 0;
    QByteArray engineKey;
    int defaultMaxTokens = 0;

    bool granted() const { return id != 0; }
};

// The local API's side of the one engine that the chat and the agents use too, on the main
// thread. A request for the loaded model runs beside the chat in one of the engine's extra
// slots; past them requests wait in a bounded queue, past it they are refused (429). A request
// for another model waits for the answers under way, then loads its own, unless the user
// forbade applications to change the model (409, naming the one in use); two requests for the
// same model load it once. A model the API loaded for itself is unloaded after a quiet while,
// unless the chat or an agent holds it. Embedding requests go to an embedding server, never to
// the chat's engine: the documents' one when it runs the model asked for, else one of its own.
//
// The HTTP front runs on threads of its own: it reads the installed models from a snapshot
// and asks for leases through acquireBlocking(), which hops to the main thread and back.
class ApiEngineBroker : public QObject
{
    Q_OBJECT

public:
    // Requests answered at once beside the chat, and those that may wait behind them.
    static constexpr int apiSlots = 2;
    static constexpr int queueLimit = 8;
    // Who replaced a conversation's model, as the chat says it.
    static QString requesterName() { return QStringLiteral("une application"); }

    ApiEngineBroker(EngineManager *engine, ModelStore *store, QObject *parent = nullptr);
    ~ApiEngineBroker() override;

    void setAllowModelSwitch(bool allow) { m_allowSwitch = allow; }
    void setUnloadAfter(std::chrono::milliseconds quiet);
    // Whether an agent run is under way (it holds the model it runs).
    void setAgentsBusy(std::function<bool()> busy) { m_agentsBusy = std::move(busy); }
    // The documents' embedding server, shared when a request names its model.
    void setEmbeddings(EmbeddingEngine *documents) { m_documentsEmbeddings = documents; }

    // `embeddings`: the request is for /v1/embeddings, which only an embedding model answers
    // (and which is all that one answers).
    QCoro::Task<ApiLease> acquire(QString modelId, bool embeddings = false);
    void release(quint64 leaseId);
    // Refuses every waiting request (the server stops).
    void refuseWaiting();
    int inFlight() const { return m_inFlight; }
    int waiting() const { return m_waiting; }

    // From any thread.
    QList<ApiProtocol::ListedModel> models() const;
    // Gives up when `cancelled` becomes true (the server stops) or after `timeout`.
    ApiLease acquireBlocking(const QString &modelId, bool embeddings, std::chrono::milliseconds timeout,
                             const std::atomic<bool> *cancelled);
    void releaseFromAnyThread(quint64 leaseId);

private:
    QCoro::Task<ApiLease> embeddingLease(LocalModel model);
    void refreshSnapshot();
    // A slot given back: when none is in use, the quiet time before unloading starts.
    void freeSlot();
    void unloadIfQuiet();

    QPointer<EngineManager> m_engine;
    QPointer<ModelStore> m_store;
    bool m_allowSwitch = true;
    std::function<bool()> m_agentsBusy;
    int m_inFlight = 0;
    int m_waiting = 0;
    quint64 m_nextLease = 1;
    quint64 m_generation = 0; // refuseWaiting() ends the waits of older generations
    QHash<quint64, std::shared_ptr<EngineAnswer>> m_answers;
    EmbeddingEngine *m_documentsEmbeddings = nullptr; // outlives the broker
    EmbeddingEngine *m_ownEmbeddings = nullptr;
    QHash<quint64, QPointer<EmbeddingEngine>> m_embeddingLeases;
    std::optional<QString> m_loadedForApi; // the model the API loaded itself
    QTimer m_unloadTimer;

    mutable std::mutex m_snapshotLock;
    QList<ApiProtocol::ListedModel> m_snapshot;
};
