#pragma once

#include "catalogue/LocalModel.h"
#include "chat/ChatMessage.h"
#include "core/AppContext.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>

#include <memory>
#include <optional>

class SpeechInputController;

// The chat screen's state and its algorithms: loading the model, sending, streaming the
// answer into its message, stopping, attachments and dictation. One per screen, created
// with it; the conversation lives only as long as the screen. Tests drive it without widgets.
class ChatSession : public QObject
{
    Q_OBJECT
public:
    enum class Phase { Loading, Loaded, Failed };

    ChatSession(const LocalModel &model, const AppContext &context, QObject *parent = nullptr);
    // Leaving the screen ends a running answer: the stream is aborted and full power is
    // released once the reader has stopped.
    ~ChatSession() override;

    const LocalModel &model() const { return m_model; }
    const AppContext &context() const { return m_context; }
    const QList<ChatMessage> &messages() const { return m_messages; }
    QString input() const { return m_input; }
    void setInput(const QString &input);
    bool isGenerating() const { return m_generation != nullptr; }
    Phase phase() const { return m_phase; }
    QString failureMessage() const { return m_failure; }
    bool modelMissing() const { return m_modelMissing; }
    // The loaded model's server stopped on its own: the failure offers to start it again,
    // and sending starts it again before the message goes.
    bool engineStopped() const { return m_engineStopped; }
    const QList<ChatAttachment> &pendingFiles() const { return m_pending; }
    SpeechInputController *speech() const { return m_speech; }
    // "42,3 jetons/s · 128 jetons" under a finished answer, when the server said so.
    QString statistics(const QUuid &messageId) const { return m_statistics.value(messageId); }

    bool canSend() const;
    std::optional<QString> visionWarning() const;

    // The screen was shown: checks the file, loads the model and wires dictation.
    void appear();
    // The screen goes away: the answer and the dictation stop.
    void disappear();
    QCoro::Task<> start();
    // Sends, or stops the answer being produced.
    void submit();
    // Sends when sending is allowed, and does nothing otherwise (never stops an answer).
    void send();
    void cancelGeneration();
    void clear();
    // Replaces the conversation by `messages`, as if they had been exchanged (the snapshot
    // renderer's sample); `statistics` gives the lines under finished answers, by message id.
    void showConversation(const QList<ChatMessage> &messages, const QHash<QUuid, QString> &statistics);
    void addFiles(const QStringList &paths);
    void removeFile(const QUuid &id);
    void toggleSpeech();
    // A dictated text joins the input after exactly one space.
    void appendDictation(const QString &text);

    static QString visionWarningText();
    // "42,3 jetons/s · 128 jetons".
    static QString statisticsLine(const ChatTimings &timings);

Q_SIGNALS:
    void messagesReset();
    void messageAppended(int index);
    void messageChanged(int index);
    void inputChanged();
    void generatingChanged();
    void phaseChanged();
    void pendingFilesChanged();

private:
    struct Generation;
    QCoro::Task<> generate(QUuid answerId, std::shared_ptr<Generation> generation);
    QCoro::Task<> relaunchAndSubmit();
    void followEngine();
    void setPhase(Phase phase, const QString &failure = {});
    int indexOf(const QUuid &id) const;
    void setContent(const QUuid &id, const QString &content);

    LocalModel m_model;
    AppContext m_context;
    QList<ChatMessage> m_messages;
    QString m_input;
    Phase m_phase = Phase::Loading;
    QString m_failure;
    bool m_modelMissing = false;
    bool m_engineStopped = false;
    QList<ChatAttachment> m_pending;
    std::shared_ptr<Generation> m_generation;
    SpeechInputController *m_speech;
    QHash<QUuid, QString> m_statistics;
};
