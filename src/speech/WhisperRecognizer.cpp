/*
 * Feeds recorded audio to a WhisperEngine, judges by loudness when the user has finished, and
 * hands the text to the session's handlers. Each session gets a new number; the worker's results
 * come back as queued calls, and those whose number is no longer m_session are dropped. A session
 * ends with a final result, an error or stopSession. Separately, prepare() has the model file
 * checked and if need be downloaded, and the callers that arrive meanwhile wait in m_waiters for
 * one common answer.
 */
#include "speech/WhisperRecognizer.h"

#include "speech/DictationSettings.h"
#include "speech/WhisperEngine.h"

#include "catalogue/DownloadManager.h"

#include <whisper.h>

#include <QCoroThread>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

// Hashing a model file takes a noticeable moment: done on a thread of its own.
QCoro::Task<std::optional<QString>> checkModel(WhisperModelFile model)
{
    // Written by the worker through a reference into this coroutine's frame, and read only after
    // the thread has finished, so it needs no lock.
    std::optional<QString> problem;
    std::unique_ptr<QThread> worker(QThread::create([&problem, model] { problem = model.problem(); }));
    worker->start();
    auto finished = qCoro(worker.get());
    co_await finished.waitForFinished();
    co_return problem;
}

} // namespace

WhisperRecognizer::WhisperRecognizer(Settings settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
{
    // The model must be settled before makeEngine(), because the engine keeps its own copy of the
    // description.
    if (m_settings.dictation) {
        m_modelChoice = m_settings.dictation->modelChoice();
        m_settings.model = m_settings.dictation->modelFile(m_modelChoice, m_settings.modelDirectory);
    }
    m_engine = makeEngine();
}

std::unique_ptr<WhisperEngine> WhisperRecognizer::makeEngine()
{
    // The worker's callbacks come back to this object on the main thread; a result for a
    // recogniser already deleted is dropped with its queued call.
    QPointer<WhisperRecognizer> self(this);
    WhisperEngine::Callbacks callbacks{
        [self](quint64 session, const SpeechResult &result) {
            QMetaObject::invokeMethod(self, [self, session, result] { if (self) self->deliver(session, result); },
                                      Qt::QueuedConnection);
        },
        [self](quint64 session, const QString &description) {
            QMetaObject::invokeMethod(self, [self, session, description] { if (self) self->fail(session, description); },
                                      Qt::QueuedConnection);
        }};
    return std::make_unique<WhisperEngine>(m_settings.model, m_settings.threads, m_settings.partialInterval,
                                           std::move(callbacks));
}

QList<SpeechRecognizer::ModelOption> WhisperRecognizer::modelOptions() const
{
    return m_settings.dictation ? DictationSettings::modelOptions() : QList<ModelOption>();
}

void WhisperRecognizer::setModelChoice(const QString &id)
{
    // Without dictation settings the list is empty and every id is refused, so
    // m_settings.dictation is not null further down.
    const QList<ModelOption> options = modelOptions();
    if (id == m_modelChoice || std::none_of(options.cbegin(), options.cend(), [&](const ModelOption &o) { return o.id == id; }))
        return;
    stopSession();
    // Dictations still waiting for the previous model are over (the owner stops them first).
    for (const Waiter &waiter : std::exchange(m_waiters, {}))
        waiter.done(QStringLiteral("un autre modèle de reconnaissance vocale a été choisi."));
    m_settings.dictation->setModelChoice(id);
    m_modelChoice = id;
    m_settings.model = m_settings.dictation->modelFile(id, m_settings.modelDirectory);
    m_modelReady = false;
    m_engine = makeEngine(); // the previous one's model is unloaded with it
}

// Defined here because unique_ptr needs the complete WhisperEngine to delete it. Destroying the
// engine aborts its pass and joins its thread.
WhisperRecognizer::~WhisperRecognizer() = default;

void WhisperRecognizer::requestAuthorization(std::function<void(bool)> answer)
{
    if (!m_settings.microphoneAccess)
        return answer(true);
    m_settings.microphoneAccess(std::move(answer));
}

void WhisperRecognizer::prepare(std::function<void(double)> progress, std::function<void(std::optional<QString>)> done)
{
    if (m_modelReady)
        return done(std::nullopt);
    // The first caller starts the work; later ones only join the list and are answered with it.
    m_waiters << Waiter{std::move(progress), std::move(done)};
    if (!std::exchange(m_preparing, true))
        fetchModel();
}

QCoro::Task<> WhisperRecognizer::fetchModel()
{
    QPointer<WhisperRecognizer> self(this);
    // A copy, since setModelChoice() may replace m_settings.model while this coroutine is
    // suspended; endPreparation() compares the two.
    const WhisperModelFile model = m_settings.model;
    QCoro::Task<std::optional<QString>> check = checkModel(model);
    if (!(co_await check)) {
        if (self)
            endPreparation(model, std::nullopt);
        co_return;
    }
    // The recogniser may have been deleted during any co_await, so `self` is tested after each
    // before a member is touched.
    if (!self)
        co_return;
    QFile::remove(model.path);
    QDir().mkpath(QFileInfo(model.path).absolutePath());
    QCoro::Task<std::optional<DownloadFailure>> download = DownloadManager::download(model.url, model.path, [self](double fraction) {
        if (!self)
            return;
        // The list is read at each step, so a caller that joined during the download gets progress
        // too.
        for (const Waiter &waiter : std::as_const(self->m_waiters))
            waiter.progress(fraction);
    });
    const std::optional<DownloadFailure> failure = co_await download;
    if (!self)
        co_return;
    if (failure) {
        endPreparation(model, QStringLiteral("le modèle de reconnaissance vocale n'a pas pu être téléchargé. ") + failure->description);
        co_return;
    }
    // The download is checked like any other file. One that fails is deleted and reported, not
    // fetched again; the next prepare() starts over.
    QCoro::Task<std::optional<QString>> recheck = checkModel(model);
    const std::optional<QString> problem = co_await recheck;
    if (!self)
        co_return;
    if (problem) {
        QFile::remove(model.path);
        endPreparation(model, QStringLiteral("le modèle de reconnaissance vocale téléchargé est abîmé."));
        co_return;
    }
    endPreparation(model, std::nullopt);
}

void WhisperRecognizer::endPreparation(const WhisperModelFile &model, const std::optional<QString> &problem)
{
    m_preparing = false;
    // setModelChoice() has already answered those who waited for the old model, so the waiters
    // found here came after the change. With none, the next prepare() starts the work.
    if (model.path != m_settings.model.path) {
        // Another model was chosen meanwhile: the dictations waiting get that one.
        if (!m_waiters.isEmpty()) {
            m_preparing = true;
            fetchModel();
        }
        return;
    }
    m_modelReady = !problem;
    // The list is emptied and m_preparing cleared before the answers go out, so a `done` that
    // calls prepare() again starts afresh.
    for (const Waiter &waiter : std::exchange(m_waiters, {}))
        waiter.done(problem);
}

QString WhisperRecognizer::languageCode(const QLocale &locale)
{
    if (locale.language() == QLocale::C)
        return QStringLiteral("fr");
    // The territory plays no part: fr_CA and fr_FR both give "fr". whisper_lang_id is negative for
    // a code whisper does not know.
    const QString code = QLocale::languageToCode(locale.language());
    return whisper_lang_id(code.toUtf8().constData()) >= 0 ? code : QString();
}

bool WhisperRecognizer::isAvailable(const QLocale &locale) const
{
    return !languageCode(locale).isEmpty();
}

void WhisperRecognizer::startSession(const QLocale &locale, Mode mode, Handlers handlers)
{
    // Numbers are never reused, so late results of an earlier session cannot be taken for this
    // one's.
    m_session = ++m_lastSession;
    m_handlers = std::move(handlers);
    m_audioEnded = false;
    m_heardSpeech = false;
    m_samples = 0;
    m_lastSpeechSample = 0;
    m_engine->begin(m_session, languageCode(locale), mode);
}

void WhisperRecognizer::appendAudio(const QList<float> &samples)
{
    if (!m_session || m_audioEnded || samples.isEmpty())
        return;
    double energy = 0;
    for (float sample : samples)
        energy += double(sample) * sample;
    m_samples += samples.size();
    // The buffer is judged as a whole: at the default level of 0.01, samples of ±0.02 count as
    // speech and ±0.005 as quiet. Speech is taken to last until the buffer's end.
    if (std::sqrt(energy / samples.size()) > m_settings.speechLevel) {
        m_heardSpeech = true;
        m_lastSpeechSample = m_samples;
    }
    // Quiet buffers are sent too, so the recording has no gaps; the flag stays true once speech
    // was heard.
    m_engine->append(samples, m_heardSpeech);

    const auto samplesIn = [](std::chrono::milliseconds duration) { return qint64(duration.count()) * sampleRate / 1000; };
    // With the defaults, speech that stops at 4 s ends the dictation at the first buffer reaching
    // 5.5 s. Silence before the first word does not count, so without speech only the five-minute
    // limit applies.
    if ((m_heardSpeech && m_samples - m_lastSpeechSample >= samplesIn(m_settings.endingSilence))
        || m_samples >= samplesIn(m_settings.maxDuration))
        endAudio();
}

void WhisperRecognizer::endAudio()
{
    // Ending by hand and by silence can both happen; the second call does nothing. m_session stays
    // set, as the final result is still to come.
    if (!m_session || std::exchange(m_audioEnded, true))
        return;
    if (m_heardSpeech) {
        m_engine->finish();
        return;
    }
    // Nothing was said: an empty final result, without asking whisper to make something up.
    m_engine->cancel();
    // Queued like the worker's results, so the handler does not run inside endAudio(), and a
    // session stopped in between drops it.
    const quint64 session = m_session;
    QMetaObject::invokeMethod(this, [this, session] { deliver(session, SpeechResult{QString(), true}); },
                              Qt::QueuedConnection);
}

void WhisperRecognizer::stopSession()
{
    // Also discards results the worker has already queued, which cancelling the engine cannot take
    // back.
    m_session = 0;
    m_engine->cancel();
}

void WhisperRecognizer::deliver(quint64 session, const SpeechResult &result)
{
    if (session != m_session)
        return;
    // A partial result leaves the session open; a final one closes it before the handler is told.
    if (result.isFinal)
        m_session = 0;
    if (m_handlers.onResult)
        m_handlers.onResult(result);
}

void WhisperRecognizer::fail(quint64 session, const QString &description)
{
    if (session != m_session)
        return;
    // The engine needs no cancel here: it closed the session on its side before reporting the
    // error.
    m_session = 0;
    if (m_handlers.onError)
        m_handlers.onError(description);
}
