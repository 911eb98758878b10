#include "ui/chat/ChatSession.h"

#include "chat/ChatService.h"
#include "chat/SpeechInputController.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "skills/SkillStore.h"

#include <QLocale>
#include <QPointer>

// One answer being produced. It outlives the screen when the screen goes mid-answer, so the
// reader can finish and full power is released without touching the screen again.
struct ChatSession::Generation
{
    bool cancelled = false;
    bool serverStopped = false; // the server ended on its own while this answer streamed
    std::optional<ChatStream> stream;

    void cancel()
    {
        cancelled = true;
        if (stream)
            stream->cancel();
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
    // The server of a loaded model stopped on its own (killed, crashed, out of memory): the
    // conversation can only go on once it is started again.
    const EngineState &state = m_context.engine->state();
    if (m_phase == Phase::Loaded && state.kind == EngineState::Kind::Failed) {
        m_engineStopped = true;
        // Whatever the connection's last bytes looked like, that answer was cut short.
        if (m_generation)
            m_generation->serverStopped = true;
        setPhase(Phase::Failed, state.message);
    }
}

ChatSession::~ChatSession()
{
    if (m_generation)
        m_generation->cancel();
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
    if (loaded) {
        setPhase(Phase::Loaded);
        co_return;
    }
    const EngineState state = engine ? engine->state() : EngineState{};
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
        cancelGeneration();
        return;
    }
    if (m_phase == Phase::Failed && m_engineStopped) {
        relaunchAndSubmit();
        return;
    }
    const QString text = m_input.trimmed();
    if (text.isEmpty() && m_pending.isEmpty())
        return;
    const QList<ChatAttachment> files = std::exchange(m_pending, {});
    m_input.clear();
    Q_EMIT inputChanged();
    Q_EMIT pendingFilesChanged();

    m_messages.append(ChatMessage::user(text, files));
    Q_EMIT messageAppended(int(m_messages.size()) - 1);
    const ChatMessage answer = ChatMessage::assistant();
    m_messages.append(answer);
    Q_EMIT messageAppended(int(m_messages.size()) - 1);

    m_generation = std::make_shared<Generation>();
    Q_EMIT generatingChanged();
    generate(answer.id, m_generation);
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
    EngineManager *engine = m_context.engine;
    const std::optional<QString> url = engine ? engine->chatURL() : std::nullopt;
    if (!url) {
        m_generation.reset();
        Q_EMIT generatingChanged();
        setPhase(Phase::Failed, QStringLiteral("Le moteur ne répond pas."));
        co_return;
    }
    const FullPower fullPower(m_context.resources);

    QList<ChatMessage> history = m_messages;
    history.removeLast(); // the empty answer just added
    if (m_context.skills) {
        const std::optional<Skill> skill = m_context.skills->activeSkill();
        if (skill && !skill->systemPrompt().isEmpty())
            history.prepend(ChatMessage::system(skill->systemPrompt()));
    }
    generation->stream.emplace(
        ChatService::streamReply(history, *url, engine->hasVision(), engine->apiKey()));

    // From here on `this` may be gone: it is touched only while the answer is not cancelled
    // (the screen cancels it when it goes).
    QString text;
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
        setContent(answerId, text + QStringLiteral("\n\n— (Erreur : ") + error->description() + QStringLiteral(")"));
    } else if (const std::optional<ChatTimings> timings = generation->stream->timings()) {
        m_statistics.insert(answerId, statisticsLine(*timings));
        setContent(answerId, text);
    }
    m_generation.reset();
    Q_EMIT generatingChanged();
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
    m_statistics.clear();
    Q_EMIT messagesReset();
}

void ChatSession::showConversation(const QList<ChatMessage> &messages, const QHash<QUuid, QString> &statistics)
{
    cancelGeneration();
    m_messages = messages;
    m_statistics = statistics;
    Q_EMIT messagesReset();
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
    if (m_speech->isListening())
        m_speech->stop();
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
