#pragma once

#include "chat/SpeechRecognizer.h"
#include "speech/WhisperModelFile.h"

#include <QCoroTask>
#include <QList>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class DictationSettings;
class WhisperEngine;

// Dictation's recogniser: whisper.cpp on this machine. whisper does not stream, so while the
// user speaks the growing recording is transcribed again about once a second with an audio
// window cut to its length, for the live text; when the user stops speaking (or finishes by
// hand, or after five minutes) one more pass gives the final text. A long recording keeps the
// text of its older part, so that every pass covers the last 20 s or so (see WhisperEngine).
// Silence is never transcribed (whisper invents words on it): a simple energy gate decides
// whether anything was said. Passes run on a worker thread; stopping aborts a running pass.
class WhisperRecognizer final : public QObject, public SpeechRecognizer
{
    Q_OBJECT
public:
    struct Settings
    {
        // The model, when the user has no choice of model.
        WhisperModelFile model;
        // Where the choice between models and their pinned values are kept; the chosen
        // model's file lives in `modelDirectory`. Replaces `model`.
        std::shared_ptr<DictationSettings> dictation;
        QString modelDirectory;
        // The authorisation: asked whether dictation may listen, it answers on the main
        // thread, at once or later. None: always.
        std::function<void(std::function<void(bool allowed)>)> microphoneAccess;
        std::chrono::milliseconds partialInterval = std::chrono::seconds(1);
        // Quiet after speech that ends the dictation.
        std::chrono::milliseconds endingSilence = std::chrono::milliseconds(1500);
        std::chrono::milliseconds maxDuration = std::chrono::minutes(5);
        // Root mean square of a buffer above which it holds speech.
        float speechLevel = 0.01f;
        int threads = 4;
    };

    explicit WhisperRecognizer(Settings settings, QObject *parent = nullptr);
    ~WhisperRecognizer() override;

    void requestAuthorization(std::function<void(bool)> answer) override;
    // Checks the model file once per recogniser; a missing or damaged one is deleted and
    // downloaded again, once.
    void prepare(std::function<void(double)> progress, std::function<void(std::optional<QString>)> done) override;
    bool isAvailable(const QLocale &locale) const override;
    QList<ModelOption> modelOptions() const override;
    QString modelChoice() const override { return m_modelChoice; }
    void setModelChoice(const QString &id) override;
    void startSession(const QLocale &locale, Mode mode, Handlers handlers) override;
    void appendAudio(const QList<float> &samples) override;
    void endAudio() override;
    void stopSession() override;

    // The whisper language code dictation uses for `locale`: its language, French for a
    // locale without one; empty when whisper does not know the language.
    static QString languageCode(const QLocale &locale);

private:
    struct Waiter
    {
        std::function<void(double)> progress;
        std::function<void(std::optional<QString>)> done;
    };
    std::unique_ptr<WhisperEngine> makeEngine();
    QCoro::Task<> fetchModel();
    void endPreparation(const WhisperModelFile &model, const std::optional<QString> &problem);
    void deliver(quint64 session, const SpeechResult &result);
    void fail(quint64 session, const QString &description);

    Settings m_settings;
    QString m_modelChoice;
    std::unique_ptr<WhisperEngine> m_engine;
    Handlers m_handlers;
    bool m_modelReady = false;
    bool m_preparing = false;
    QList<Waiter> m_waiters;
    quint64 m_session = 0; // of the running session, 0 when none
    quint64 m_lastSession = 0;
    bool m_audioEnded = false;
    bool m_heardSpeech = false;
    qint64 m_samples = 0;
    qint64 m_lastSpeechSample = 0;
};
