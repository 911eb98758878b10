/*
 * Starts and stops the local API server, keeping its settings, its key and the engine's slot count
 * in step. apply() stores the settings it is given, while serve() uses its settings and key
 * without storing them; both start the server through listen(). The constructor only loads
 * settings, so nothing listens until one of these is called. The engine must outlive this object,
 * whose destructor calls stop() and so still uses it.
 */
#include "api/LocalApi.h"

#include "api/ApiEngineBroker.h"
#include "api/ApiRequestLog.h"
#include "api/LocalApiServer.h"
#include "engine/EngineManager.h"

// The server is built from the broker and the log, so both members have to be declared before it:
// members are initialised in declaration order.
LocalApi::LocalApi(EngineManager *engine, ModelStore *store, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_broker(new ApiEngineBroker(engine, store, this))
    , m_log(new ApiRequestLog(this))
    , m_server(new LocalApiServer(m_broker, m_log, this))
    , m_settings(ApiSettings::load())
{
    connect(m_server, &LocalApiServer::changed, this, &LocalApi::changed);
}

LocalApi::~LocalApi()
{
    stop();
}

void LocalApi::setAgentsBusy(std::function<bool()> busy)
{
    m_broker->setAgentsBusy(std::move(busy));
}

void LocalApi::setEmbeddings(EmbeddingEngine *documents)
{
    m_broker->setEmbeddings(documents);
}

bool LocalApi::apply(const LocalApiSettings &settings)
{
    // Compared before m_settings is overwritten, or a change would never show.
    const bool restart = !(settings == m_settings) || !isListening();
    m_settings = settings;
    ApiSettings::save(settings);
    if (!settings.enabled) {
        stop();
        return true;
    }
    // listen() passes m_key as it is, so the key has to be loaded or made first.
    key();
    return restart ? listen() : true;
}

bool LocalApi::serve(const LocalApiSettings &settings, const QString &key)
{
    m_settings = settings;
    m_key = key;
    return listen();
}

bool LocalApi::listen()
{
    m_broker->setAllowModelSwitch(m_settings.allowModelSwitch);
    m_broker->setUnloadAfter(std::chrono::minutes(m_settings.unloadAfterMinutes));
    const bool listening = m_server->start(m_settings, m_key);
    // The chat keeps a slot of its own beside the applications'; from the next load.
    m_engine->setParallelSlots(listening ? 1 + ApiEngineBroker::apiSlots : 1);
    Q_EMIT changed();
    return listening;
}

void LocalApi::stop()
{
    m_server->stop();
    m_engine->setParallelSlots(1);
    Q_EMIT changed();
}

bool LocalApi::isListening() const
{
    return m_server->isListening();
}

QString LocalApi::error() const
{
    return m_server->error();
}

int LocalApi::port() const
{
    return m_server->isListening() ? m_server->port() : m_settings.port;
}

QString LocalApi::address() const
{
    LocalApiSettings shown = m_settings;
    shown.port = port();
    return shown.baseUrl();
}

QString LocalApi::key() const
{
    if (m_key.isEmpty())
        m_key = ApiSettings::key();
    return m_key;
}

QString LocalApi::renewKey()
{
    m_key = ApiSettings::renewKey();
    // listen() is what hands the key to the server, so one that is running is started again with
    // the new key.
    if (isListening())
        listen();
    Q_EMIT changed();
    return m_key;
}

QStringList LocalApi::clientLines(const QString &shownKey) const
{
    QString anthropic = address();
    // Takes off the three characters of "/v1" that baseUrl() ends with; the two must change
    // together.
    anthropic.chop(3); // the Anthropic clients add /v1 themselves
    return {QStringLiteral("OPENAI_BASE_URL=") + address(), QStringLiteral("OPENAI_API_KEY=") + shownKey,
            QStringLiteral("ANTHROPIC_BASE_URL=") + anthropic, QStringLiteral("ANTHROPIC_API_KEY=") + shownKey};
}
