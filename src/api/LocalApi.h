#pragma once

#include "api/ApiSettings.h"

#include <QObject>

#include <functional>

class ApiEngineBroker;
class ApiRequestLog;
class EmbeddingEngine;
class EngineManager;
class LocalApiServer;
class ModelStore;

// "Serveur local" as the window and `nimbrel --serve` use it: the settings, the key, the
// server and its request log together. While it listens, the engine is loaded with slots for
// other applications beside the chat's.
class LocalApi : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool listening READ isListening NOTIFY changed)

public:
    LocalApi(EngineManager *engine, ModelStore *store, QObject *parent = nullptr);
    ~LocalApi() override;

    // Whether an agent run holds the engine (its model is not unloaded from under it).
    void setAgentsBusy(std::function<bool()> busy);
    // The documents' embedding server, which embedding requests for its model share.
    void setEmbeddings(EmbeddingEngine *documents);

    LocalApiSettings settings() const { return m_settings; }
    // Saves `settings` and listens (or stops) as they say; false with error() when the
    // server could not listen.
    bool apply(const LocalApiSettings &settings);
    // For this run only (--serve): neither the settings nor the key are saved.
    bool serve(const LocalApiSettings &settings, const QString &key);
    void stop();

    bool isListening() const;
    QString error() const;
    // "http://127.0.0.1:8470/v1", with the port listened on.
    QString address() const;
    // Made at first use and kept in settings.ini; the one --serve was given otherwise.
    QString key() const;
    QString renewKey();
    // The lines a client's environment takes: OPENAI_BASE_URL=…, OPENAI_API_KEY=…,
    // ANTHROPIC_BASE_URL=…, ANTHROPIC_API_KEY=…, with `shownKey` as the key (the key itself
    // to copy, a hidden form to show).
    QStringList clientLines(const QString &shownKey) const;

    ApiRequestLog *log() const { return m_log; }
    ApiEngineBroker *broker() const { return m_broker; }
    int port() const;

Q_SIGNALS:
    void changed();

private:
    bool listen();

    EngineManager *m_engine;
    ApiEngineBroker *m_broker;
    ApiRequestLog *m_log;
    LocalApiServer *m_server;
    LocalApiSettings m_settings;
    mutable QString m_key;
};
