#pragma once

#include "chat/ChatMessage.h"
#include "chat/SseParser.h"

#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QObject>
#include <QQueue>

#include <memory>
#include <optional>

class QNetworkReply;

// One streamed request: posts the body, cuts the event stream into fragments and queues
// them for the reader. Ends once; nothing is queued after the end. Deleting it aborts the
// transfer.
class SseClient : public QObject
{
    Q_OBJECT
public:
    SseClient(QList<ChatMessage> messages, QString baseURL, bool vision, QByteArray apiKey);
    ~SseClient() override;

    std::optional<QString> takeFragment();
    bool isFinished() const { return m_finished; }
    std::optional<ChatError> error() const { return m_error; }

Q_SIGNALS:
    void updated();

private:
    QCoro::Task<> start(QList<ChatMessage> messages, QString baseURL, bool vision, QByteArray apiKey);
    void onReadyRead();
    void onFinished();
    void finish(std::optional<ChatError> error = std::nullopt);

    QNetworkAccessManager m_network;
    QNetworkReply *m_reply = nullptr;
    SseParser m_parser;
    QQueue<QString> m_fragments;
    bool m_finished = false;
    std::optional<ChatError> m_error;
};
