#pragma once

#include <QList>
#include <QLocale>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// One transcription of the audio heard so far in a session.
struct SpeechResult
{
    QString text;
    bool isFinal = false;
};

// A speech recogniser as dictation uses it: an authorisation step, then sessions fed with
// audio that report a growing transcript and end with one final result or an error.
// Every answer and every result is delivered as a call on the main thread, possibly from
// inside the call that caused it.
class SpeechRecognizer
{
public:
    // Preferred: the recogniser's first choice (on the device, quick settings). Safe: the
    // settings to fall back on after the preferred ones failed once.
    enum class Mode { Preferred, Safe };

    struct Handlers
    {
        std::function<void(const SpeechResult &)> onResult;
        // A failure of the session, described in French for the user.
        std::function<void(const QString &)> onError;
    };

    virtual ~SpeechRecognizer() = default;

    // Asks whether speech may be captured and recognised; `answer` gets true when allowed.
    virtual void requestAuthorization(std::function<void(bool authorized)> answer) = 0;
    // Makes the recogniser ready for a session (fetching its model, say), reporting progress
    // from 0 to 1 meanwhile; `done` gets no value when ready, or why it cannot be, in French.
    // Asked after authorisation, before every dictation; a recogniser always ready answers at once.
    virtual void prepare(std::function<void(double fraction)> progress, std::function<void(std::optional<QString> problem)> done)
    {
        Q_UNUSED(progress);
        done(std::nullopt);
    }
    // Whether recognition in `locale` can start now.
    virtual bool isAvailable(const QLocale &locale) const = 0;

    // The recognition models the user may choose between; none when there is no choice.
    struct ModelOption
    {
        QString id;
        QString title;  // "Rapide : base (60 Mo)"
        QString detail; // what the choice means for the user
    };
    virtual QList<ModelOption> modelOptions() const { return {}; }
    virtual QString modelChoice() const { return {}; }
    // Kept for the next sessions of every dictation; an unknown id is ignored. Never called
    // while a session runs.
    virtual void setModelChoice(const QString &id) { Q_UNUSED(id); }
    // Starts recognising the audio appended from now on, with partial results. Replaces any
    // session still running.
    virtual void startSession(const QLocale &locale, Mode mode, Handlers handlers) = 0;
    // Mono samples in [-1, 1] at sampleRate, for the running session.
    virtual void appendAudio(const QList<float> &samples) = 0;
    // No more audio for the running session: it reports its final result (or an error) from
    // what it heard. A recogniser that ends its sessions by itself may ignore this.
    virtual void endAudio() {}
    // Ends the audio of the running session and cancels it; nothing more is reported for it.
    virtual void stopSession() = 0;

    static constexpr int sampleRate = 16000;
};

// The microphone, delivering captured audio in buffers on the main thread.
class SpeechAudioSource
{
public:
    virtual ~SpeechAudioSource() = default;

    // Starts capturing; each buffer goes to `onAudio` until stop(). No value on success, or
    // why the microphone could not start, in French.
    virtual std::optional<QString> start(std::function<void(const QList<float> &samples)> onAudio) = 0;
    virtual void stop() = 0;

    // Set by the owner: called, on the main thread, when capture stops by itself after a
    // successful start (the microphone unplugged, say), with the reason in French.
    std::function<void(const QString &reason)> onFailure;
};

// What dictation uses while this build has no recogniser: it authorises at once and knows no
// language, so a dictation ends with the "unavailable for this language" message.
class UnavailableSpeechRecognizer final : public SpeechRecognizer
{
public:
    void requestAuthorization(std::function<void(bool)> answer) override { answer(true); }
    bool isAvailable(const QLocale &) const override { return false; }
    void startSession(const QLocale &, Mode, Handlers) override {}
    void appendAudio(const QList<float> &) override {}
    void stopSession() override {}
};

// The recogniser and microphone a controller gets when its owner gives none. The application
// sets them once at start-up when this build carries a recogniser of its own.
struct SpeechBackends
{
    std::function<std::unique_ptr<SpeechRecognizer>()> recognizer;
    std::function<std::unique_ptr<SpeechAudioSource>()> audioSource;

    static SpeechBackends &defaults();
};
