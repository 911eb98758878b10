#pragma once

#include "chat/SpeechRecognizer.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// Dictation for one chat screen: turns the microphone into text with a speech recogniser,
// publishing the running transcript while the user speaks and handing over the final text
// once per dictation. Sessions first use the recogniser's preferred settings; after the
// first recognition failure of the controller's life they use its safe settings for good.
// Lives on the main thread; the recogniser and the audio source call back there.
class SpeechInputController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isListening READ isListening NOTIFY isListeningChanged)
    Q_PROPERTY(QString liveText READ liveText NOTIFY liveTextChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(double preparingProgress READ preparingProgress NOTIFY preparingProgressChanged)
    Q_PROPERTY(QString modelChoice READ modelChoice WRITE setModelChoice NOTIFY modelChoiceChanged)

public:
    // Without a recogniser or an audio source, those of SpeechBackends::defaults(); without
    // those, a recogniser that knows no language, and a microphone that cannot start.
    explicit SpeechInputController(std::unique_ptr<SpeechRecognizer> recognizer = nullptr,
                                   std::unique_ptr<SpeechAudioSource> audio = nullptr, QObject *parent = nullptr);
    ~SpeechInputController() override;

    bool isListening() const { return m_isListening; }
    QString liveText() const { return m_liveText; }
    // The last error, empty for none. Never cleared here: the owner decides when to hide it.
    // Its signal is sent at every error, even one repeating the previous text.
    QString errorMessage() const { return m_errorMessage; }
    // From 0 to 1 while the recogniser gets ready for the dictation that was started (its
    // model being downloaded, the first time); -1 otherwise.
    double preparingProgress() const { return m_preparingProgress; }

    // The recognition models offered in the dictation settings (none: nothing to choose).
    QList<SpeechRecognizer::ModelOption> modelOptions() const { return m_recognizer->modelOptions(); }
    QString modelChoice() const { return m_recognizer->modelChoice(); }
    // A dictation under way or being prepared is stopped first; the next one uses the model.
    void setModelChoice(const QString &id);

    // Set by the owner before start(); called at most once per dictation, with non-empty text.
    std::function<void(const QString &)> onFinalText;

    // Begins a dictation unless one is listening; the session starts once authorised.
    void start();
    // Ends the dictation without delivering any text, and forgets a pending authorisation.
    void stop();
    // Stops the microphone and lets the recogniser give its final text from what it heard,
    // delivered as usual; listening ends with that result.
    void finish();

Q_SIGNALS:
    void isListeningChanged();
    void liveTextChanged();
    void errorMessageChanged();
    void preparingProgressChanged();
    void modelChoiceChanged();

private:
    void startSession();
    void stopSession();
    void onResult(quint64 session, const SpeechResult &result);
    void onError(quint64 session, const QString &description);
    void setListening(bool listening);
    void setLiveText(const QString &text);
    void setError(const QString &message);
    void setPreparingProgress(double fraction);

    std::unique_ptr<SpeechRecognizer> m_recognizer;
    std::unique_ptr<SpeechAudioSource> m_audio;
    bool m_isListening = false;
    QString m_liveText;
    QString m_errorMessage;
    double m_preparingProgress = -1;
    bool m_sessionRunning = false;
    bool m_audioRunning = false;
    bool m_preferredFailed = false; // never reset: later sessions use the safe settings
    bool m_deliveredFinal = false;
    // Bumped whenever a session or a pending authorisation is abandoned, so that answers,
    // results and errors meant for it are recognised as stale and ignored.
    quint64 m_generation = 0;
};
