#pragma once

#include "api/ApiSettings.h"

#include <QObject>
#include <QPointer>

#include <memory>

class ApiEngineBroker;
class ApiRequestLog;

// "Serveur local": Nimbrel's own HTTP front for the other applications of this computer, in
// the OpenAI and Anthropic dialects. It checks who calls (the Host served, the web origins the
// user listed, the key, a budget of connections and failed keys per address), answers the
// model list itself, and passes every other request to the engine once the broker has given
// it a slot for the model it names, streaming the answer back as it comes. It runs on threads
// of its own, never on the window's.
class LocalApiServer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool listening READ isListening NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)

public:
    // Bounds of one request.
    static constexpr size_t maxBody = 48 * 1024 * 1024; // an image or two as data URLs
    static constexpr int connectionsPerAddress = 16;
    static constexpr int requestDeadlineSeconds = 30; // to send a request's head and body
    static constexpr int failedKeysBeforeWait = 4;

    LocalApiServer(ApiEngineBroker *broker, ApiRequestLog *log, QObject *parent = nullptr);
    ~LocalApiServer() override;

    // Listens as `settings` say, with `key`; false with error() when it cannot (port taken).
    bool start(const LocalApiSettings &settings, const QString &key);
    void stop();

    bool isListening() const;
    QString error() const { return m_error; }
    const LocalApiSettings &settings() const { return m_settings; }
    // The port actually listened on (the one asked for, or the one the system gave for 0).
    int port() const { return m_port; }

Q_SIGNALS:
    void changed();

private:
    class Front;
    QPointer<ApiEngineBroker> m_broker;
    QPointer<ApiRequestLog> m_log;
    std::unique_ptr<Front> m_front;
    LocalApiSettings m_settings;
    QString m_error;
    int m_port = 0;
};
