#include "speech/WhisperRecognizer.h"

#include "speech/WhisperEngine.h"

#include <whisper.h>

#include <QPointer>

#include <cmath>

WhisperRecognizer::WhisperRecognizer(Settings settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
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
    m_engine = std::make_unique<WhisperEngine>(m_settings.model, m_settings.threads, m_settings.partialInterval,
                                               std::move(callbacks));
}

WhisperRecognizer::~WhisperRecognizer() = default;

void WhisperRecognizer::requestAuthorization(std::function<void(bool)> answer)
{
    answer(!m_settings.microphonePresent || m_settings.microphonePresent());
}

QString WhisperRecognizer::languageCode(const QLocale &locale)
{
    if (locale.language() == QLocale::C)
        return QStringLiteral("fr");
    const QString code = QLocale::languageToCode(locale.language());
    return whisper_lang_id(code.toUtf8().constData()) >= 0 ? code : QString();
}

bool WhisperRecognizer::isAvailable(const QLocale &locale) const
{
    return !languageCode(locale).isEmpty();
}

void WhisperRecognizer::startSession(const QLocale &locale, Mode mode, Handlers handlers)
{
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
    if (std::sqrt(energy / samples.size()) > m_settings.speechLevel) {
        m_heardSpeech = true;
        m_lastSpeechSample = m_samples;
    }
    m_engine->append(samples, m_heardSpeech);

    const auto samplesIn = [](std::chrono::milliseconds duration) { return qint64(duration.count()) * sampleRate / 1000; };
    if ((m_heardSpeech && m_samples - m_lastSpeechSample >= samplesIn(m_settings.endingSilence))
        || m_samples >= samplesIn(m_settings.maxDuration))
        endAudio();
}

void WhisperRecognizer::endAudio()
{
    if (!m_session || std::exchange(m_audioEnded, true))
        return;
    if (m_heardSpeech) {
        m_engine->finish();
        return;
    }
    // Nothing was said: an empty final result, without asking whisper to make something up.
    m_engine->cancel();
    const quint64 session = m_session;
    QMetaObject::invokeMethod(this, [this, session] { deliver(session, SpeechResult{QString(), true}); },
                              Qt::QueuedConnection);
}

void WhisperRecognizer::stopSession()
{
    m_session = 0;
    m_engine->cancel();
}

void WhisperRecognizer::deliver(quint64 session, const SpeechResult &result)
{
    if (session != m_session)
        return;
    if (result.isFinal)
        m_session = 0;
    if (m_handlers.onResult)
        m_handlers.onResult(result);
}

void WhisperRecognizer::fail(quint64 session, const QString &description)
{
    if (session != m_session)
        return;
    m_session = 0;
    if (m_handlers.onError)
        m_handlers.onError(description);
}
