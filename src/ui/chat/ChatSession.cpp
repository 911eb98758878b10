#include "ui/chat/ChatSession.h"

#include "chat/ChatService.h"
#include "chat/ChatSettings.h"
#include "chat/ContextWindow.h"
#include "chat/SpeechInputController.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "engine/ServerContract.h"
#include "documents/DocumentBriefing.h"
#include "documents/DocumentLibrary.h"
#include "skills/SkillStore.h"
#include "tools/ToolPermissions.h"
#include "tools/ToolRound.h"
#include "tools/ToolServers.h"

#include <QCoroTimer>
#include <QLocale>
#include <QPointer>

// One answer being produced. It outlives the screen when the screen goes mid-answer, so the
// reader can finish and full power is released without touching the screen again.
struct ChatSession::Generation
{
    bool cancelled = false;
    bool serverStopped = false; // the server ended on its own while this answer streamed
    std::optional<ChatStream> stream;
    int round = 0;                     // rounds of tool calls for this question
    QPointer<McpRequest> toolCall;     // the call under way
    std::optional<QUuid> awaiting;     // the "tool" message whose call waits for the user
    std::optional<ToolDecision> decision;

    void cancel()
    {
        cancelled = true;
        if (stream)
            stream->cancel();
        if (toolCall)
            toolCall->cancel();
    }
};

namespace {

// Holds full power for one answer: begin() now, end() exactly once when it goes.
class FullPower
{
public:
    explicit FullPower(ResourceGovernor *governor)
        : m_governor(governor)
    {
        if (m_governor)
            m_governor->begin();
    }
    ~FullPower()
    {
        if (m_governor)
            m_governor->end();
    }
    Q_DISABLE_COPY_MOVE(FullPower)

private:
    QPointer<ResourceGovernor> m_governor;
};

} // namespace

ChatSession::ChatSession(const LocalModel &model, const AppContext &context, QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_context(context)
    , m_speech(new SpeechInputController(nullptr, nullptr, this))
{
    if (m_context.engine)
        connect(m_context.engine, &EngineManager::stateChanged, this, &ChatSession::followEngine);
}

void ChatSession::followEngine()
{
    const EngineState &state = m_context.engine->state();
    if (m_phase == Phase::Loaded && state.kind == EngineState::Kind::Failed) {
        // The server of a loaded model stopped on its own (killed, crashed, out of memory):
        // the conversation can only go on once it is started again.
        m_engineStopped = true;
        // Whatever the connection's last bytes looked like, that answer was cut short.
        if (m_generation)
            m_generation->serverStopped = true;
        setPhase(Phase::Failed, state.message);
    } else if (m_phase == Phase::Loaded && !engineServesModel()) {
        // Someone else loads another model: nothing may be sent to it from here.
        m_engineStopped = true;
        m_modelReplaced = true;
        if (m_generation)
            m_generation->serverStopped = true;
        setPhase(Phase::Failed, state.kind == EngineState::Kind::Ready ? QStringLiteral("Le modèle a été déchargé.")
                                                                       : replacedText(m_context.engine->requester()));
    } else if (m_phase == Phase::Failed && m_modelReplaced && state == EngineState::running(m_model.id)) {
        // The model came back (the agent's run ended and put it back): the conversation goes on.
        m_engineStopped = false;
        m_modelReplaced = false;
        setPhase(Phase::Loaded);
    }
}

bool ChatSession::engineServesModel() const
{
    return m_context.engine && m_context.engine->state() == EngineState::running(m_model.id);
}

QString ChatSession::replacedText(const QString &requester)
{
    return requester.isEmpty() ? QStringLiteral("Un autre modèle a été chargé à la place de celui-ci.")
                               : QStringLiteral("Le modèle a été remplacé par ") + requester;
}

void ChatSession::updateHold()
{
    if (!m_context.engine)
        return;
    const bool holds = (m_phase == Phase::Loaded || m_phase == Phase::Loading) && !m_modelMissing && hasConversation();
    if (holds)
        m_context.engine->holdForConversation(m_model.id);
    else
        m_context.engine->releaseConversation(m_model.id);
}

ChatSession::~ChatSession()
{
    if (m_generation)
        m_generation->cancel();
    if (m_context.engine)
        m_context.engine->releaseConversation(m_model.id);
}

void ChatSession::setInput(const QString &input)
{
    if (input == m_input)
        return;
    m_input = input;
    Q_EMIT inputChanged();
}

bool ChatSession::canSend() const
{
    const bool ready = m_phase == Phase::Loaded || (m_phase == Phase::Failed && m_engineStopped);
    return ready && !isGenerating() && (!m_input.trimmed().isEmpty() || !m_pending.isEmpty());
}

QString ChatSession::visionWarningText()
{
    return QStringLiteral("Le modèle actif ne supporte pas les images : elles sont affichées mais ne seront pas "
                          "analysées. Utilise un modèle vision (fichier .mmproj) pour l'analyse d'images.");
}

std::optional<QString> ChatSession::visionWarning() const
{
    if (m_context.engine && m_context.engine->hasVision())
        return std::nullopt;
    const auto hasImage = [](const QList<ChatAttachment> &files) {
        return std::any_of(files.begin(), files.end(),
                           [](const ChatAttachment &file) { return file.kind == ChatAttachment::Kind::Image; });
    };
    if (hasImage(m_pending))
        return visionWarningText();
    for (const ChatMessage &message : m_messages) {
        if (message.role == QLatin1String("user") && hasImage(message.attachments))
            return visionWarningText();
    }
    return std::nullopt;
}

void ChatSession::appear()
{
    m_modelMissing = !m_model.existsOnDisk();
    if (m_modelMissing)
        Q_EMIT phaseChanged();
    start();
    QPointer<ChatSession> self(this);
    m_speech->onFinalText = [self](const QString &text) {
        if (self)
            self->appendDictation(text);
    };
}

void ChatSession::disappear()
{
    cancelGeneration();
    if (m_speech->isListening())
        m_speech->stop();
}

QCoro::Task<> ChatSession::start()
{
    if (m_modelMissing)
        co_return;
    m_engineStopped = false;
    m_modelReplaced = false;
    setPhase(Phase::Loading);
    QPointer<ChatSession> self(this);
    QPointer<EngineManager> engine(m_context.engine);
    if (!engine) {
        setPhase(Phase::Failed, QStringLiteral("Erreur inconnue."));
        co_return;
    }
    QCoro::Task<bool> loading = engine->load(m_model);
    const bool loaded = co_await std::move(loading);
    if (!self)
        co_return;
    if (loaded || engineServesModel()) {
        setPhase(Phase::Loaded);
        co_return;
    }
    const EngineState state = engine ? engine->state() : EngineState{};
    if (engine && state.kind != EngineState::Kind::Failed) {
        // Another load took the engine first (an agent run the user started): the chat comes
        // back by itself if this model is loaded again.
        m_engineStopped = true;
        m_modelReplaced = true;
        setPhase(Phase::Failed, replacedText(engine->requester()));
        co_return;
    }
    setPhase(Phase::Failed,
             state.kind == EngineState::Kind::Failed ? state.message : QStringLiteral("Erreur inconnue."));
}

void ChatSession::send()
{
    if (canSend())
        submit();
}

void ChatSession::submit()
{
    if (isGenerating()) {
        stopAnswer();
        return;
    }
    // Whatever asks (button, shortcut), nothing goes where the send button is disabled.
    if (!canSend())
        return;
    // Never sent to a server that lost or changed its model: it is loaded again first.
    if ((m_phase == Phase::Failed && m_engineStopped) || (m_phase == Phase::Loaded && !engineServesModel())) {
        relaunchAndSubmit();
        return;
    }
    const QString text = m_input.trimmed();
    const QList<ChatAttachment> files = std::exchange(m_pending, {});
    // An edit sent: the draft set aside comes back for the next message.
    m_input = m_edit ? m_edit->draft : QString();
    if (std::exchange(m_edit, std::nullopt))
        Q_EMIT editingChanged();
    Q_EMIT inputChanged();
    Q_EMIT pendingFilesChanged();

    // Generating from here: the answer's bubble is shown waiting for its first word.
    m_generation = std::make_shared<Generation>();
    appendMessage(ChatMessage::user(text, files));
    const ChatMessage answer = ChatMessage::assistant();
    appendMessage(answer);
    startGeneration(answer.id);
}

bool ChatSession::canContinue() const
{
    if (m_phase != Phase::Loaded || isGenerating() || m_edit || m_messages.isEmpty()
        || m_messages.last().role != QLatin1String("assistant"))
        return false;
    const std::optional<int> room = roomLeft();
    return ending(m_messages.last().id) != AnswerEnding::Whole && (!room || *room >= leastRoom);
}

void ChatSession::continueAnswer()
{
    if (!canContinue())
        return;
    const QUuid answerId = m_messages.last().id;
    m_marks.remove(answerId);
    startGeneration(answerId);
}

std::optional<int> ChatSession::roomLeft() const
{
    if (!m_contextUse)
        return std::nullopt;
    return std::max(0, ServerContract::contextSize - *m_contextUse);
}

QString ChatSession::contextFullText()
{
    const QLocale french(QLocale::French, QLocale::France);
    return QStringLiteral("Le contexte du modèle est plein (%1 jetons) : cette réponse ne peut pas être poursuivie. "
                          "Posez une autre question, ou commencez une nouvelle conversation.")
        .arg(french.toString(ServerContract::contextSize));
}

QString ChatSession::tooLongText()
{
    const QLocale french(QLocale::French, QLocale::France);
    return QStringLiteral("Ce message ne tient pas dans le contexte du modèle (%1 jetons) : il n'a pas été envoyé. "
                          "Raccourcissez-le avec « Modifier », ou commencez une nouvelle conversation.")
        .arg(french.toString(ServerContract::contextSize));
}

namespace {

// The last answer ended early with no room to go on.
bool endsInFullContext(const QList<ChatMessage> &messages, const QUuid &id, AnswerEnding ending,
                       std::optional<int> room)
{
    return !messages.isEmpty() && messages.last().id == id && ending != AnswerEnding::Whole && room
           && *room < ChatSession::leastRoom;
}

} // namespace

QString ChatSession::problem(const QUuid &messageId) const
{
    const AnswerMarks marks = m_marks.value(messageId);
    if (marks.problem.isEmpty() && !isGenerating() && endsInFullContext(m_messages, messageId, marks.ending, roomLeft()))
        return contextFullText();
    return marks.problem;
}

bool ChatSession::offersNewConversation(const QUuid &messageId) const
{
    const AnswerMarks marks = m_marks.value(messageId);
    return marks.contextFull
           || (marks.problem.isEmpty() && !isGenerating()
               && endsInFullContext(m_messages, messageId, marks.ending, roomLeft()));
}

void ChatSession::fail(const QUuid &answerId, const QString &problem, bool contextFull)
{
    AnswerMarks &marks = m_marks[answerId];
    marks.problem = problem;
    marks.contextFull = contextFull;
    if (const int index = indexOf(answerId); index >= 0)
        Q_EMIT messageChanged(index);
}

void ChatSession::stopAnswer()
{
    if (!m_generation)
        return;
    // The answer keeps what it had; a call under way or waiting is not an answer to mark.
    if (!m_messages.isEmpty() && m_messages.last().role == QLatin1String("assistant")
        && m_messages.last().toolCalls.isEmpty())
        m_marks[m_messages.last().id].ending = AnswerEnding::Stopped;
    cancelGeneration();
    keepConversation();
}

bool ChatSession::canRework() const
{
    // Not during an edit: what is reworked then would be lost when it is cancelled.
    return m_phase == Phase::Loaded && !isGenerating() && !m_messages.isEmpty() && !m_edit;
}

void ChatSession::regenerate()
{
    if (!canRework() || m_messages.last().role != QLatin1String("assistant"))
        return;
    const QUuid answerId = m_messages.last().id;
    m_marks.remove(answerId);
    m_generation = std::make_shared<Generation>(); // shown waiting again
    setContent(answerId, QString());
    startGeneration(answerId);
}

void ChatSession::startGeneration(const QUuid &answerId)
{
    if (!m_generation)
        m_generation = std::make_shared<Generation>();
    Q_EMIT generatingChanged();
    updateHold();
    generate(answerId, m_generation);
}

QCoro::Task<> ChatSession::relaunchAndSubmit()
{
    QPointer<ChatSession> self(this);
    QCoro::Task<> starting = start();
    co_await std::move(starting);
    if (self && m_phase == Phase::Loaded)
        submit();
}

QCoro::Task<> ChatSession::generate(QUuid answerId, std::shared_ptr<Generation> generation)
{
    const QPointer<EngineManager> engine = m_context.engine;
    const std::optional<QString> url = engine ? engine->chatURL() : std::nullopt;
    if (!url) {
        m_generation.reset();
        Q_EMIT generatingChanged();
        setPhase(Phase::Failed, QStringLiteral("Le moteur ne répond pas."));
        co_return;
    }
    // Full power is let go while tools run or wait for the user (the engine computes nothing
    // then, and the computer may sleep); the answer stays under way, so that no other model is
    // loaded in the middle of it.
    std::optional<FullPower> fullPower;
    fullPower.emplace(m_context.resources);
    const EngineAnswer answering(engine);

    QList<ChatMessage> system;
    if (m_context.skills) {
        const std::optional<Skill> skill = m_context.skills->activeSkill();
        if (skill && !skill->systemPrompt().isEmpty())
            system << ChatMessage::system(skill->systemPrompt());
    }
    // The tools the conversation may use, until the last round, which asks for the answer.
    QList<McpTool> offered;
    if (m_context.tools && !m_toolServers.isEmpty() && !m_templateTakesTools) {
        QCoro::Task<> checking = checkToolSupport();
        co_await std::move(checking);
        if (generation->cancelled || !engine)
            co_return;
    }
    if (m_context.tools && !m_toolServers.isEmpty() && !modelRefusesTools()) {
        if (generation->round < ToolRound::maxRounds) {
            QCoro::Task<QList<McpTool>> listing = m_context.tools->tools(m_toolServers);
            offered = co_await std::move(listing);
            if (generation->cancelled || !engine)
                co_return;
            // A tool the user never allows is not offered: it would only take room in the
            // model's context.
            offered.removeIf([](const McpTool &tool) {
                return ToolPermissions::of(tool.qualifiedName()) == ToolPermissions::Permission::Never;
            });
        } else {
            system << ChatMessage::system(ToolRound::answerNow());
        }
    }
    ChatLimits limits;
    limits.maxTokens = ChatSettings::maxTokens(ChatSettings::answerLength());
    limits.tools = ToolRound::openAiTools(offered);
    // The tools offered take their share of the context too (the counts leave them out): a
    // generous three characters a token, as for the messages.
    const int toolTokens = int(limits.tools.size() / 3);
    const int budget = ServerContract::contextSize - ContextWindow::answerReserve(limits.maxTokens) - toolTokens;
    if (needsBriefing()) {
        QCoro::Task<> briefing = brief(generation, answerId, *url, engine->apiKey(), system, budget);
        co_await std::move(briefing);
        if (generation->cancelled || !engine)
            co_return;
    }
    QCoro::Task<std::optional<int>> fitting = fitContext(generation, *url, engine->apiKey(), system, budget);
    const std::optional<int> counted = co_await std::move(fitting);
    if (generation->cancelled || !engine)
        co_return;
    // Never more than the context has room for, whatever the length chosen ("Sans limite"
    // included): asked for more, the engine refuses the request or writes to the last token.
    const int needed = int(counted ? *counted : requestEstimate(system)) + toolTokens;
    const int room = ServerContract::contextSize - needed;
    if (room < leastRoom) {
        // Even alone, the question (or the answer going on) leaves the answer no room: it is
        // not sent, and the chat says why.
        m_generation.reset();
        m_contextUse = std::min(needed, ServerContract::contextSize);
        m_contextUseCovers = m_messages.size();
        Q_EMIT contextChanged();
        fail(answerId, tooLongText(), true);
        Q_EMIT generatingChanged();
        keepConversation();
        co_return;
    }
    limits.maxTokens = limits.maxTokens > 0 ? std::min(limits.maxTokens, room) : room;

    // The answer being written goes on from what it holds (empty for a new one).
    const QList<ChatMessage> history = requestMessages(system, m_firstRead);
    QString text = m_messages.last().content;
    generation->stream.emplace(
        ChatService::streamReply(history, *url, engine->hasVision(), engine->apiKey(), limits));

    // From here on `this` may be gone: it is touched only while the answer is not cancelled
    // (the screen cancels it when it goes).
    while (true) {
        QCoro::Task<std::optional<QString>> reading = generation->stream->next();
        const std::optional<QString> fragment = co_await std::move(reading);
        if (generation->cancelled || !fragment)
            break;
        text += *fragment;
        setContent(answerId, text);
    }
    if (generation->cancelled)
        co_return;
    std::optional<ChatError> error = generation->stream->error();
    if (!error && generation->serverStopped)
        error = ChatError::transport();
    if (error) {
        const bool full = error->kind == ChatError::Kind::ContextFull;
        if (full) {
            m_contextUse = ServerContract::contextSize;
            m_contextUseCovers = m_messages.size();
            Q_EMIT contextChanged();
        }
        fail(answerId, full ? tooLongText() : QStringLiteral("Erreur : ") + error->description(), full);
    } else {
        AnswerMarks &marks = m_marks[answerId];
        if (generation->stream->wasCut())
            marks.ending = AnswerEnding::Cut;
        if (const std::optional<ChatTimings> timings = generation->stream->timings()) {
            marks.statistics = statisticsLine(*timings);
            if (timings->promptTokens >= 0) {
                m_contextUse = timings->promptTokens + timings->tokenCount;
                m_contextUseCovers = m_messages.size();
                marks.contextUse = m_contextUse;
                Q_EMIT contextChanged();
            }
        }
        setContent(answerId, text);
        // The model asked for tools: they run (or not), then it goes on with their results.
        QList<ChatToolCall> calls = offered.isEmpty() ? QList<ChatToolCall>() : generation->stream->toolCalls();
        // Each result names its call: a call the model left without an id gets one.
        for (qsizetype i = 0; i < calls.size(); ++i) {
            if (calls[i].id.isEmpty())
                calls[i].id = QStringLiteral("call_%1_%2").arg(generation->round).arg(i);
        }
        if (const int answer = indexOf(answerId); answer >= 0 && !calls.isEmpty()) {
            m_messages[answer].toolCalls = calls;
            Q_EMIT messageChanged(answer);
            fullPower.reset();
            QCoro::Task<bool> running = runToolCalls(answerId, offered, generation);
            if (!co_await std::move(running))
                co_return;
            ++generation->round;
            const ChatMessage next = ChatMessage::assistant();
            appendMessage(next);
            generate(next.id, generation);
            co_return;
        }
    }
    m_generation.reset();
    Q_EMIT generatingChanged();
    keepConversation();
}

int ChatSession::appendMessage(const ChatMessage &message)
{
    m_messages.append(message);
    const int index = int(m_messages.size()) - 1;
    Q_EMIT messageAppended(index);
    return index;
}

QCoro::Task<bool> ChatSession::runToolCalls(QUuid answerId, QList<McpTool> offered, std::shared_ptr<Generation> generation)
{
    const int answer = indexOf(answerId);
    const QList<ChatToolCall> calls = answer >= 0 ? m_messages[answer].toolCalls : QList<ChatToolCall>();
    for (const ChatToolCall &call : calls) {
        const ToolRound::PreparedCall prepared = ToolRound::prepare(call, offered);
        const QString name = prepared.tool ? prepared.tool->qualifiedName() : call.name;
        const QUuid resultId = m_messages[appendMessage(ChatMessage::toolResult(call.id, name, {}))].id;
        QString result = prepared.refusal;
        if (result.isEmpty()) {
            ToolPermissions::Permission permission = ToolPermissions::of(name);
            if (permission == ToolPermissions::Permission::Ask) {
                // The card shows the call with its buttons until the user says.
                generation->awaiting = resultId;
                generation->decision.reset();
                Q_EMIT toolDecisionChanged();
                while (!generation->cancelled && !generation->decision) {
                    QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(20));
                    co_await std::move(pause);
                }
                if (generation->cancelled)
                    co_return false;
                generation->awaiting.reset();
                Q_EMIT toolDecisionChanged();
                if (*generation->decision == ToolDecision::AlwaysAllow)
                    ToolPermissions::set(name, ToolPermissions::Permission::Always);
                permission = *generation->decision == ToolDecision::Skip ? ToolPermissions::Permission::Never
                                                                          : ToolPermissions::Permission::Always;
                if (*generation->decision == ToolDecision::Skip)
                    result = ToolRound::skipped();
            } else if (permission == ToolPermissions::Permission::Never) {
                result = ToolRound::refusedByPermission();
            }
            if (result.isEmpty() && permission == ToolPermissions::Permission::Always && m_context.tools) {
                QCoro::Task<McpToolResult> calling = m_context.tools->call(
                    prepared.tool->server, prepared.tool->name, prepared.arguments, std::chrono::minutes(2),
                    [generation](McpRequest *request) { generation->toolCall = request; });
                const McpToolResult outcome = co_await std::move(calling);
                if (generation->cancelled)
                    co_return false;
                result = ToolRound::forModel(outcome);
            }
        }
        setContent(resultId, result);
    }
    co_return !generation->cancelled;
}

void ChatSession::setToolServers(const QStringList &servers)
{
    if (servers == m_toolServers)
        return;
    m_toolServers = servers;
    Q_EMIT toolServersChanged();
    // Said as soon as tools are chosen, not at the first answer.
    if (!servers.isEmpty() && !m_templateTakesTools)
        checkToolSupport();
}

QCoro::Task<> ChatSession::checkToolSupport()
{
    QPointer<ChatSession> self(this);
    const QPointer<EngineManager> engine = m_context.engine;
    const std::optional<QString> url = engine && engineServesModel() ? engine->chatURL() : std::nullopt;
    if (!url)
        co_return;
    QCoro::Task<std::optional<bool>> asking = ChatService::templateTakesTools(*url, engine->apiKey());
    const std::optional<bool> takes = co_await std::move(asking);
    if (!self || !takes || m_templateTakesTools == takes)
        co_return;
    m_templateTakesTools = takes;
    Q_EMIT toolSupportChanged();
}

bool ChatSession::awaitsDecision(const QUuid &toolMessageId) const
{
    return m_generation && m_generation->awaiting == toolMessageId && !m_generation->decision;
}

std::optional<QUuid> ChatSession::awaitedDecision() const
{
    if (!m_generation || m_generation->decision)
        return std::nullopt;
    return m_generation->awaiting;
}

void ChatSession::decideTool(const QUuid &toolMessageId, ToolDecision decision)
{
    if (!awaitsDecision(toolMessageId))
        return;
    m_generation->decision = decision;
}

QString ChatSession::toolArguments(const QUuid &toolMessageId) const
{
    const int index = indexOf(toolMessageId);
    if (index < 0)
        return {};
    const QString callId = m_messages[index].toolCallId;
    for (int i = index - 1; i >= 0; --i) {
        for (const ChatToolCall &call : m_messages[i].toolCalls) {
            if (call.id == callId)
                return ToolRound::prepare(call, {}).shownArguments;
        }
    }
    return {};
}

bool ChatSession::needsBriefing() const
{
    const qsizetype index = ChatMessage::lastUserIndex(m_messages);
    // Only a new question: an answer that goes on or is written again keeps what it was given.
    if (index < 0 || index != m_messages.size() - 2 || !m_messages.last().content.isEmpty()
        || !m_messages[index].documents.isEmpty())
        return false;
    const QList<ChatAttachment> &files = m_messages[index].attachments;
    const bool unread = std::any_of(files.begin(), files.end(), [](const ChatAttachment &file) {
        return file.isDocument() && file.reading == ChatAttachment::Reading::Unread;
    });
    return unread || (m_folderId > 0 && m_context.documents);
}

QCoro::Task<> ChatSession::brief(std::shared_ptr<Generation> generation, QUuid answerId, QString baseURL,
                                 QByteArray apiKey, QList<ChatMessage> system, int budget)
{
    const qsizetype index = ChatMessage::lastUserIndex(m_messages);
    const QUuid questionId = m_messages[index].id;
    BriefingRequest request;
    request.question = m_messages[index].content;
    request.attachments = m_messages[index].attachments;
    // The question's documents come before old turns: these are left out to make room.
    request.roomTokens = int(std::max<qint64>(budget - requestEstimate(system), budget / 2)) - 128;
    request.library = m_context.documents;
    request.folderId = m_folderId;
    if (m_context.documents) {
        if (const std::optional<DocumentFolder> folder = m_context.documents->folder(m_folderId))
            request.folderName = folder->name();
    }
    request.baseURL = baseURL;
    request.apiKey = apiKey;

    // The tiles say that their files are being read.
    for (ChatAttachment &file : m_messages[index].attachments) {
        if (file.isDocument() && file.reading == ChatAttachment::Reading::Unread)
            file.readSummary = QStringLiteral("lecture…");
    }
    Q_EMIT messageChanged(int(index));

    const DocumentBriefing briefing = co_await DocumentBriefer::prepare(request);
    if (generation->cancelled)
        co_return;
    const int question = indexOf(questionId);
    const int answer = indexOf(answerId);
    if (question < 0 || answer < 0)
        co_return;
    m_messages[question].attachments = briefing.attachments;
    m_messages[question].documents = briefing.text;
    m_messages[answer].sources = briefing.sources;
    Q_EMIT messageChanged(question);
    Q_EMIT messageChanged(answer);
}

void ChatSession::setDocumentFolder(qint64 id)
{
    if (id == m_folderId)
        return;
    m_folderId = id;
    Q_EMIT documentFolderChanged();
}

namespace {

// A generous guess of the tokens `messages` take in a request, with the notice the service adds.
qint64 guessedRequestTokens(const QList<ChatMessage> &messages)
{
    qint64 total = ContextWindow::estimate(ChatMessage::system(ChatService::documentsNotice()));
    for (const ChatMessage &message : messages)
        total += ContextWindow::estimate(message);
    return total;
}

} // namespace

qint64 ChatSession::requestEstimate(const QList<ChatMessage> &system) const
{
    // The guess counts three characters a token, which a dense text (tables, code, a small
    // vocabulary) can exceed: the server's own figure for the last answer, when higher, wins.
    qint64 guess = guessedRequestTokens(requestMessages(system, m_firstRead));
    if (m_contextUse && m_contextUseCovers <= m_messages.size())
        guess = std::max(guess, *m_contextUse + guessedRequestTokens(m_messages.mid(m_contextUseCovers)));
    return guess;
}

QList<ChatMessage> ChatSession::requestMessages(const QList<ChatMessage> &system, qsizetype first) const
{
    QList<ChatMessage> messages = system + m_messages.mid(first);
    // An answer being written goes only when it goes on: the server then continues it.
    if (!messages.isEmpty() && messages.last().role == QLatin1String("assistant") && messages.last().content.isEmpty()
        && messages.last().toolCalls.isEmpty())
        messages.removeLast();
    return messages;
}

QCoro::Task<std::optional<int>> ChatSession::fitContext(std::shared_ptr<Generation> generation, QString baseURL,
                                                       QByteArray apiKey, QList<ChatMessage> system, int budget)
{
    // Well below the limit, nothing is asked.
    if (requestEstimate(system) <= budget * 3 / 4)
        co_return std::nullopt;

    qsizetype first = m_firstRead;
    std::optional<int> exact;
    for (int round = 0; round < 8; ++round) {
        const QList<ChatMessage> messages = requestMessages(system, first);
        QCoro::Task<std::optional<int>> counting = ContextWindow::count(messages, baseURL, apiKey);
        exact = co_await std::move(counting);
        if (generation->cancelled || !exact || *exact <= budget)
            break;
        // Exact tokens per estimated one, to leave out about what is needed in one go.
        const double scale = double(*exact) / double(std::max<qint64>(1, guessedRequestTokens(messages)));
        const qsizetype next = ContextWindow::firstKept(m_messages, first, *exact - budget, scale);
        if (next == first)
            break; // only the last question is left: it goes as it is, if the answer has room
        first = next;
    }
    if (!generation->cancelled)
        setFirstRead(first);
    co_return exact;
}

void ChatSession::setFirstRead(qsizetype index)
{
    index = std::clamp<qsizetype>(index, 0, m_messages.size());
    if (index == m_firstRead)
        return;
    m_firstRead = index;
    Q_EMIT contextChanged();
}

QString ChatSession::contextLine() const
{
    if (!m_contextUse)
        return {};
    const QLocale french(QLocale::French, QLocale::France);
    return QStringLiteral("Contexte : %1 / %2 jetons")
        .arg(french.toString(*m_contextUse), french.toString(ServerContract::contextSize));
}

QString ChatSession::statisticsLine(const ChatTimings &timings)
{
    const QLocale french(QLocale::French, QLocale::France);
    return QStringLiteral("%1 jetons/s · %2 jetons")
        .arg(french.toString(timings.tokensPerSecond, 'f', 1), french.toString(timings.tokenCount));
}

void ChatSession::cancelGeneration()
{
    if (!m_generation)
        return;
    std::exchange(m_generation, {})->cancel();
    Q_EMIT generatingChanged();
}

void ChatSession::clear()
{
    cancelGeneration();
    m_messages.clear();
    m_marks.clear();
    // What the composer holds stays; the edited conversation is gone with the rest.
    if (std::exchange(m_edit, std::nullopt))
        Q_EMIT editingChanged();
    m_firstRead = 0;
    m_contextUse.reset();
    m_contextUseCovers = 0;
    m_kept = KeptConversation(); // a kept one stays in the archive; what follows is another
    Q_EMIT contextChanged();
    Q_EMIT messagesReset();
    updateHold();
}

void ChatSession::showConversation(const QList<ChatMessage> &messages, const QHash<QUuid, QString> &statistics)
{
    cancelGeneration();
    if (std::exchange(m_edit, std::nullopt))
        Q_EMIT editingChanged();
    m_messages = messages;
    m_marks.clear();
    for (auto it = statistics.begin(); it != statistics.end(); ++it)
        m_marks[it.key()].statistics = it.value();
    Q_EMIT messagesReset();
    updateHold();
}

void ChatSession::addFiles(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    for (const QString &path : paths)
        m_pending.append(ChatAttachment(path));
    Q_EMIT pendingFilesChanged();
}

void ChatSession::removeFile(const QUuid &id)
{
    const auto removed = m_pending.removeIf([&id](const ChatAttachment &file) { return file.id == id; });
    if (removed)
        Q_EMIT pendingFilesChanged();
}

void ChatSession::toggleSpeech()
{
    // Stopping keeps what was heard; only the dictation row's cancel button throws it away.
    if (m_speech->isListening())
        m_speech->finish();
    else
        m_speech->start();
}

void ChatSession::appendDictation(const QString &text)
{
    setInput(m_input.isEmpty() ? text : m_input + QLatin1Char(' ') + text);
}

void ChatSession::setPhase(Phase phase, const QString &failure)
{
    m_phase = phase;
    m_failure = failure;
    updateHold();
    Q_EMIT phaseChanged();
}

int ChatSession::indexOf(const QUuid &id) const
{
    for (int i = 0; i < m_messages.size(); ++i) {
        if (m_messages[i].id == id)
            return i;
    }
    return -1;
}

void ChatSession::setContent(const QUuid &id, const QString &content)
{
    const int index = indexOf(id);
    if (index < 0)
        return;
    m_messages[index].content = content;
    Q_EMIT messageChanged(index);
}
