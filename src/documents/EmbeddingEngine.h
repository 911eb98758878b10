#pragma once

#include "catalogue/LocalModel.h"

#include <QCoroTask>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class EngineProcessHandle;
class QProcess;
class QTimer;

// A llama-server of its own in embedding mode, for the documents' semantic search: the same
// executable as the chat's engine, on the processor, on a free loopback port, with a secret of
// its own. It starts at the first text to embed and stops after two idle minutes; it dies with
// Nimbrel (PR_SET_PDEATHSIG), at quit, and with this object. It runs on the processor with half
// the chat engine's threads, so the background embedding leaves room for a chat.
class EmbeddingEngine : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        std::chrono::milliseconds idle{std::chrono::minutes(2)};
        std::chrono::milliseconds startTimeout{std::chrono::minutes(2)};
        std::chrono::milliseconds requestTimeout{std::chrono::minutes(3)};
        // Texts per request. The server takes one text at a time: a question's own text waits for
        // the request under way, a few passages at most.
        int batch = 4;
    };
    // `executable` gives the llama-server path at each start (the engine may be fetched later).
    explicit EmbeddingEngine(std::function<QString()> executable, QObject *parent = nullptr);
    EmbeddingEngine(std::function<QString()> executable, Options options, QObject *parent = nullptr);
    ~EmbeddingEngine() override;

    // The model to run; another one stops the running server.
    void setModel(std::optional<LocalModel> model);
    std::optional<LocalModel> model() const { return m_model; }

    // One unit-length vector per text, in order; none when the server cannot start or answers
    // wrongly. Texts go in batches; calls may overlap.
    QCoro::Task<std::optional<QList<QList<float>>>> embed(QStringList texts);
    // The running server's address and secret, for a caller that sends its own requests (the
    // local API passes other applications' embedding requests on): it is kept running until
    // the matching letGo(). None when it cannot start.
    struct Server
    {
        int port = 0;
        QByteArray key;
    };
    QCoro::Task<std::optional<Server>> hold();
    void letGo();
    // The server process, none when it is not running.
    std::optional<qint64> processId() const;
    void stop();

    // The command line of an embedding server (pure, for the tests). A model whose file names no
    // pooling of its outputs (a decoder made into an embedding model) gets the last token's.
    static QStringList arguments(const QString &modelPath, int port, int threads, bool filePools);

Q_SIGNALS:
    void runningChanged();

private:
    QCoro::Task<bool> ensureRunning();
    QCoro::Task<bool> waitForHealth(QPointer<QProcess> process);
    QCoro::Task<std::optional<QList<QList<float>>>> embedBatch(QStringList texts);
    void idleCheck();

    std::function<QString()> m_executable;
    Options m_options;
    std::optional<LocalModel> m_model;
    QPointer<QProcess> m_process;
    std::shared_ptr<EngineProcessHandle> m_handle;
    QByteArray m_apiKey;
    int m_port = 0;
    bool m_ready = false;
    bool m_starting = false;
    bool m_closing = false; // set by the destructor
    quint64 m_generation = 0; // bumped at each stop: a start under way gives up
    int m_inFlight = 0;
    QTimer *m_idle;
    QNetworkAccessManager m_network;
};
