#pragma once

#include "catalogue/LocalModel.h"
#include "chat/ChatMessage.h"
#include "chat/ConversationArchive.h"
#include "core/AppContext.h"
#include "tools/McpTool.h"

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
    // Messages or an answer under way: the chat then holds the engine, and an import does not
    // replace it.
    bool hasConversation() const { return !m_messages.isEmpty() || isGenerating(); }
    Phase phase() const { return m_phase; }
    QString failureMessage() const { return m_failure; }
    bool modelMissing() const { return m_modelMissing; }
    // The loaded model's server stopped on its own: the failure offers to start it again,
    // and sending starts it again before the message goes.
    bool engineStopped() const { return m_engineStopped; }
    // Another model took the engine (an agent run the user started): the failure offers to
    // load this one again, and sending loads it before the message goes.
    bool modelReplaced() const { return m_modelReplaced; }
    // "Le modèle a été remplacé par l'agent « Veille »".
    static QString replacedText(const QString &requester);
    const QList<ChatAttachment> &pendingFiles() const { return m_pending; }
    SpeechInputController *speech() const { return m_speech; }
    // The first message the model still reads: the ones before it were left out to fit the
    // context, behind a divider.
    qsizetype firstRead() const { return m_firstRead; }
    // What the last answer's request and answer took of the context, when the server said.
    std::optional<int> contextUse() const { return m_contextUse; }
    // "Contexte : 3 120 / 8 192 jetons"; empty while unknown.
    QString contextLine() const;
    // "42,3 jetons/s · 128 jetons" under a finished answer, when the server said so.
    QString statistics(const QUuid &messageId) const { return m_marks.value(messageId).statistics; }

    bool canSend() const;
    // How an answer ended; the last one, cut or stopped, can go on while the context has room.
    AnswerEnding ending(const QUuid &messageId) const { return m_marks.value(messageId).ending; }
    bool isCut(const QUuid &messageId) const { return ending(messageId) == AnswerEnding::Cut; }
    bool canContinue() const;
    // Asks the model to go on with the last answer, appending to it.
    void continueAnswer();
    // Why an answer failed, in French, shown beside it (never written into it); empty when it
    // did not. The last answer of a conversation that fills the context says so too.
    QString problem(const QUuid &messageId) const;
    // The answer's problem is a full context: "Nouvelle conversation" is what helps.
    bool offersNewConversation(const QUuid &messageId) const;
    // Tokens of the context left for an answer after the last request, while known.
    std::optional<int> roomLeft() const;
    // Below this, there is no room to go on.
    static constexpr int leastRoom = 64;
    // The last answer and the last user message may be redone while nothing streams.
    bool canRework() const;
    // Writes the last answer again, from the same conversation.
    void regenerate();
    // Takes the last user message back into the input, its files joining the pending ones;
    // it and what followed leave the conversation until the edit is sent or cancelled. A
    // draft already in the input is set aside, and comes back once the edit is done.
    void editLastMessage();
    bool isEditing() const { return m_edit.has_value(); }
    // Puts the conversation, the input and the files back as they were before the edit.
    void cancelEdit();
    // Stops the answer being produced at the user's word: it is kept as it is, marked.
    void stopAnswer();
    // The conversation as Markdown in `path`; the French reason when it could not be written.
    std::optional<QString> exportConversation(const QString &path) const;

    // Kept conversations, when the user keeps them on this computer: this one is written
    // after each finished answer.
    QList<KeptConversation> keptConversations() const;
    void openConversation(const QUuid &id);
    void renameConversation(const QUuid &id, const QString &title);
    void deleteConversation(const QUuid &id);
    QUuid conversationId() const { return m_kept.id; }
    // Writes this conversation when conversations are kept and it has something to keep.
    void keepConversation();
    // Turning the setting off may delete what was kept, for every model.
    static bool hasKeptConversations();
    static void forgetKeptConversations();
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
    // Empties the conversation; a kept one stays in the archive, and what follows is another.
    void clear();
    // Replaces the conversation by `messages`, as if they had been exchanged (the snapshot
    // renderer's sample); `statistics` gives the lines under finished answers, by message id.
    void showConversation(const QList<ChatMessage> &messages, const QHash<QUuid, QString> &statistics);
    // "Le contexte du modèle est plein…": the last answer cannot go on in this context.
    static QString contextFullText();
    // "Ce message ne tient pas dans le contexte du modèle…": a request that does not fit,
    // not sent (or refused by the engine).
    static QString tooLongText();
    void addFiles(const QStringList &paths);
    void removeFile(const QUuid &id);
    void toggleSpeech();
    // A dictated text joins the input after exactly one space.
    void appendDictation(const QString &text);

    // The folder of the "Documents" sheet whose passages each question brings along; 0: none.
    qint64 documentFolder() const { return m_folderId; }
    void setDocumentFolder(qint64 id);

    static QString visionWarningText();

    // "Outils": the MCP servers this conversation may call (none until the user chooses).
    QStringList toolServers() const { return m_toolServers; }
    void setToolServers(const QStringList &servers);
    // The model's chat template takes no tools (the engine said so): none is offered, and the
    // composer says why.
    bool modelRefusesTools() const { return m_templateTakesTools == false; }
    static QString noToolsText() { return QStringLiteral("Ce modèle ne sait pas utiliser d'outils."); }
    // A tool call waiting for the user's word, shown by the card of its "tool" message.
    enum class ToolDecision { Run, Skip, AlwaysAllow };
    bool awaitsDecision(const QUuid &toolMessageId) const;
    // The "tool" message whose call waits for the user's word, if one does.
    std::optional<QUuid> awaitedDecision() const;
    void decideTool(const QUuid &toolMessageId, ToolDecision decision);
    // The arguments of the call a "tool" message answers, as the card shows them.
    QString toolArguments(const QUuid &toolMessageId) const;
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
    void contextChanged();
    void documentFolderChanged();
    void toolServersChanged();
    void toolSupportChanged();
    // A call now waits for the user's word, or no longer does.
    void toolDecisionChanged();
    void editingChanged();

private:
    struct Generation;
    // Streams into the answer `answerId`, the last message: a new one, or one that goes on.
    QCoro::Task<> generate(QUuid answerId, std::shared_ptr<Generation> generation);
    void startGeneration(const QUuid &answerId);
    // Leaves out the oldest turns when the request (with `system` first, if any) would not
    // leave the answer its room; asks the server for exact counts only near the limit. The
    // request's exact tokens, when they were counted.
    QCoro::Task<std::optional<int>> fitContext(std::shared_ptr<Generation> generation, QString baseURL, QByteArray apiKey,
                             QList<ChatMessage> system, int budget);
    void setFirstRead(qsizetype index);
    // Tokens the next request takes, by a generous guess or the server's last count, whichever
    // is higher; `system` goes first.
    qint64 requestEstimate(const QList<ChatMessage> &system) const;
    // The new question has files to read, or a folder to search.
    bool needsBriefing() const;
    // Reads the question's files and searches the folder, within the room the context leaves;
    // the question then carries what was found, and its answer the sources.
    QCoro::Task<> brief(std::shared_ptr<Generation> generation, QUuid answerId, QString baseURL, QByteArray apiKey,
                        QList<ChatMessage> system, int budget);
    // What a request sends: `system`, then the conversation from `first`, without an empty
    // answer being written.
    QList<ChatMessage> requestMessages(const QList<ChatMessage> &system, qsizetype first) const;
    QCoro::Task<> relaunchAndSubmit();
    void followEngine();
    // While it has a conversation, the chat holds the engine for its model.
    void updateHold();
    bool engineServesModel() const;
    void setPhase(Phase phase, const QString &failure = {});
    int indexOf(const QUuid &id) const;
    void setContent(const QUuid &id, const QString &content);
    // Runs one round of calls (each as its permission says, or as the user decides), adding a
    // "tool" message per call; false when the answer was stopped meanwhile.
    QCoro::Task<bool> runToolCalls(QUuid answerId, QList<McpTool> offered, std::shared_ptr<Generation> generation);
    int appendMessage(const ChatMessage &message);
    // Ends an answer on an error, shown beside it.
    void fail(const QUuid &answerId, const QString &problem, bool contextFull);
    // The context use the last remaining answer recorded (after messages went).
    void recallContextUse();
    // Asks the engine once whether the model's template takes tools.
    QCoro::Task<> checkToolSupport();

    LocalModel m_model;
    AppContext m_context;
    QList<ChatMessage> m_messages;
    QString m_input;
    Phase m_phase = Phase::Loading;
    QString m_failure;
    bool m_modelMissing = false;
    bool m_engineStopped = false;
    bool m_modelReplaced = false;
    QList<ChatAttachment> m_pending;
    std::shared_ptr<Generation> m_generation;
    SpeechInputController *m_speech;
    // What is said under an answer, by message id.
    struct AnswerMarks
    {
        QString statistics;
        AnswerEnding ending = AnswerEnding::Whole;
        QString problem;
        bool contextFull = false;
        std::optional<int> contextUse; // its request and itself, when the server said
    };
    QHash<QUuid, AnswerMarks> m_marks;
    // What an edit took away, to be put back if it is cancelled.
    struct Edit
    {
        QList<ChatMessage> messages;
        QHash<QUuid, AnswerMarks> marks;
        qsizetype firstRead = 0;
        std::optional<int> contextUse;
        qsizetype contextUseCovers = 0;
        QString draft;
        QList<ChatAttachment> draftFiles;
    };
    std::optional<Edit> m_edit;
    qsizetype m_firstRead = 0;
    std::optional<int> m_contextUse;
    qsizetype m_contextUseCovers = 0; // messages the last known use accounts for
    qint64 m_folderId = 0;
    KeptConversation m_kept;          // this conversation's identity and title in the archive
    QStringList m_toolServers;
    std::optional<bool> m_templateTakesTools;
};
