/*
 * Runs a dictation as a chain of callbacks: authorisation, preparation, recognition session, then
 * microphone, whose buffers are passed to the recogniser. Results and errors come back through
 * onResult() and onError(), and stopSession() is the common way back to rest. Each step captures
 * the value of m_generation it belongs to and does nothing once that has moved on. Callbacks can
 * run inside the call that caused them, or after the controller is gone, hence the QPointer
 * checks.
 */
#include "chat/SpeechInputController.h"

#include <QPointer>

#include <algorithm>

namespace {

QString notAuthorizedMessage()
{
    return QStringLiteral("Reconnaissance vocale non autorisée (Paramètres du système → Confidentialité → Microphone).");
}

} // namespace

SpeechInputController::SpeechInputController(std::unique_ptr<SpeechRecognizer> recognizer,
                                             std::unique_ptr<SpeechAudioSource> audio, QObject *parent)
    : QObject(parent)
    , m_recognizer(std::move(recognizer))
    , m_audio(std::move(audio))
{
    const SpeechBackends &defaults = SpeechBackends::defaults();
    if (!m_recognizer && defaults.recognizer)
        m_recognizer = defaults.recognizer();
    // A separate test, since the factory may itself return nothing. From here on m_recognizer is
    // never null and is used unchecked; m_audio may stay null, which startSession() handles.
    if (!m_recognizer)
        m_recognizer = std::make_unique<UnavailableSpeechRecognizer>();
    if (!m_audio && defaults.audioSource)
        m_audio = defaults.audioSource();
}

SpeechBackends &SpeechBackends::defaults()
{
    // One instance for the whole program, built at first use. Changing it affects only controllers
    // constructed afterwards.
    static SpeechBackends backends;
    return backends;
}

SpeechInputController::~SpeechInputController()
{
    // Quietly: nobody should hear from a controller that is going away.
    if (m_sessionRunning)
        m_recognizer->stopSession();
    if (m_audioRunning)
        m_audio->stop();
}

void SpeechInputController::start()
{
    if (m_isListening)
        return;
    stopSession(); // also forgets an authorisation still being asked for
    m_deliveredFinal = false;
    // Read after stopSession() has raised the counter, so this number stays valid until the next
    // stop, start or session.
    const quint64 request = m_generation;
    QPointer<SpeechInputController> self(this);
    m_recognizer->requestAuthorization([self, request](bool authorized) {
        if (!self || self->m_generation != request)
            return;
        if (!authorized) {
            self->setError(notAuthorizedMessage());
            return;
        }
        // startSession() raises m_generation again, so progress reported late cannot bring the
        // preparing state back.
        self->m_recognizer->prepare(
            [self, request](double fraction) {
                if (self && self->m_generation == request)
                    self->setPreparingProgress(qBound(0.0, fraction, 1.0));
            },
            [self, request](std::optional<QString> problem) {
                if (!self || self->m_generation != request)
                    return;
                self->setPreparingProgress(-1);
                if (problem)
                    self->setError(QStringLiteral("La dictée n'a pas pu être préparée : ") + *problem);
                else
                    self->startSession();
            });
    });
}

void SpeechInputController::stop()
{
    stopSession();
}

void SpeechInputController::setModelChoice(const QString &id)
{
    const QList<SpeechRecognizer::ModelOption> options = modelOptions();
    // The current id or an unknown one returns before anything is stopped, so it does not
    // interrupt a dictation.
    if (id == modelChoice()
        || std::none_of(options.cbegin(), options.cend(), [&](const SpeechRecognizer::ModelOption &o) { return o.id == id; }))
        return;
    stopSession();
    m_recognizer->setModelChoice(id);
    Q_EMIT modelChoiceChanged();
}

void SpeechInputController::finish()
{
    // During authorisation or preparation there is no session yet: the call has no effect and the
    // dictation still starts.
    if (!m_sessionRunning)
        return;
    // The flag is cleared before stop(), so a buffer or failure reported from inside that call is
    // dropped. m_sessionRunning and m_generation stay as they are, or onResult() would ignore the
    // final text.
    if (std::exchange(m_audioRunning, false))
        m_audio->stop();
    m_recognizer->endAudio();
}

void SpeechInputController::startSession()
{
    const QLocale locale;
    if (!m_recognizer->isAvailable(locale)) {
        setError(QStringLiteral("Reconnaissance vocale indisponible pour la langue « %1 ».").arg(locale.name()));
        return;
    }
    const quint64 session = ++m_generation;
    const SpeechRecognizer::Mode mode = m_preferredFailed ? SpeechRecognizer::Mode::Safe : SpeechRecognizer::Mode::Preferred;
    QPointer<SpeechInputController> self(this);
    // Set before the call, because the recogniser may fail inside it and stopSession() must then
    // know there is a session to stop.
    m_sessionRunning = true;
    m_recognizer->startSession(locale, mode,
                               {[self, session](const SpeechResult &result) {
                                    if (self)
                                        self->onResult(session, result);
                                },
                                [self, session](const QString &description) {
                                    if (self)
                                        self->onError(session, description);
                                }});
    // A first failure inside the call has already run a nested startSession(). If this session was
    // 5, onError() moved the counter to 6 and the retry to 7, so this outer call leaves and the
    // microphone is not started twice.
    if (!self || m_generation != session) // the recogniser answered at once and the session is over
        return;

    // Stands as the reason when there is no audio source; otherwise start() replaces it.
    std::optional<QString> failure = QStringLiteral("aucune entrée audio n'a été trouvée.");
    if (m_audio) {
        // Capture that dies mid-dictation: what was heard until then still gives its text.
        m_audio->onFailure = [self, session](const QString &reason) {
            if (!self || self->m_generation != session || !self->m_audioRunning)
                return;
            self->setError(QStringLiteral("Le micro s'est arrêté : ") + reason);
            self->finish();
        };
        failure = m_audio->start([self, session](const QList<float> &samples) {
            // Buffers still in flight after the session or its audio ended are dropped.
            if (self && self->m_generation == session && self->m_audioRunning)
                self->m_recognizer->appendAudio(samples);
        });
        // True only once start() has succeeded, so buffers delivered from inside start() are
        // dropped.
        m_audioRunning = !failure;
    }
    if (failure) {
        setError(QStringLiteral("Impossible de démarrer le micro : ") + *failure);
        stopSession();
        return;
    }
    setListening(true);
    setLiveText(QString());
}

// Can be called at any time, even with nothing running: the flags decide what is stopped and the
// setters signal only real changes. The counter goes up first, so whatever the backends report
// while being stopped is already stale.
void SpeechInputController::stopSession()
{
    ++m_generation;
    if (std::exchange(m_sessionRunning, false))
        m_recognizer->stopSession();
    if (std::exchange(m_audioRunning, false))
        m_audio->stop();
    setListening(false);
    setLiveText(QString());
    setPreparingProgress(-1);
}

void SpeechInputController::onResult(quint64 session, const SpeechResult &result)
{
    // Results of a session already ended (stopped, finished, replaced) are ignored.
    if (session != m_generation)
        return;
    setLiveText(result.text);
    if (!result.isFinal)
        return;
    // An empty final text ends the session without a delivery. The flag is reset only in start(),
    // so it also covers a retry within the same dictation.
    if (!result.text.isEmpty() && !m_deliveredFinal) {
        m_deliveredFinal = true;
        // A copy: the owner may replace the callback, or delete this controller, from inside it.
        if (const std::function<void(const QString &)> deliver = onFinalText) {
            QPointer<SpeechInputController> self(this);
            deliver(result.text);
            if (!self)
                return;
        }
    }
    // If the owner stopped and started again inside the callback, stopping here would end the new
    // dictation.
    if (session == m_generation) // the owner may have stopped already
        stopSession();
}

void SpeechInputController::onError(quint64 session, const QString &description)
{
    if (session != m_generation)
        return;
    if (m_preferredFailed) {
        setError(QStringLiteral("La dictée a échoué : ") + description);
        stopSession();
        return;
    }
    // The first failure of this controller's life: the same dictation goes on at once with
    // the recogniser's safe settings, which every later session keeps.
    m_preferredFailed = true;
    // Releases the microphone and makes the failed session's number stale, so the retry opens both
    // afresh. The live text is cleared and listening drops to false until the new session runs.
    stopSession();
    startSession();
}

void SpeechInputController::setListening(bool listening)
{
    if (m_isListening == listening)
        return;
    m_isListening = listening;
    Q_EMIT isListeningChanged();
}

void SpeechInputController::setLiveText(const QString &text)
{
    if (m_liveText == text)
        return;
    m_liveText = text;
    Q_EMIT liveTextChanged();
}

void SpeechInputController::setPreparingProgress(double fraction)
{
    // Exact comparison is enough: -1 is assigned as is, never computed.
    if (m_preparingProgress == fraction)
        return;
    m_preparingProgress = fraction;
    Q_EMIT preparingProgressChanged();
}

// No equality test, unlike the other setters: an owner that has hidden a message must learn that
// the same failure came back.
void SpeechInputController::setError(const QString &message)
{
    m_errorMessage = message;
    Q_EMIT errorMessageChanged();
}
