#pragma once

#include "chat/SpeechRecognizer.h"
#include "speech/WhisperModelFile.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct whisper_context;

// The worker side of dictation: owns the whisper context (loaded at the first session, after
// the model file passed its check) and one thread that runs the passes. Results and errors
// are handed to the callbacks on that thread, tagged with their session.
class WhisperEngine
{
public:
    struct Callbacks
    {
        std::function<void(quint64 session, const SpeechResult &result)> onResult;
        std::function<void(quint64 session, const QString &description)> onError;
    };

    WhisperEngine(WhisperModelFile model, int threads, std::chrono::milliseconds partialInterval, Callbacks callbacks);
    ~WhisperEngine();

    void begin(quint64 session, const QString &language, SpeechRecognizer::Mode mode);
    // `speech`: whether the recording holds speech so far; partial passes wait for it.
    void append(const QList<float> &samples, bool speech);
    // The final pass: the recording's kept text, then the rest transcribed.
    void finish();
    // Forgets the session; a running pass is aborted.
    void cancel();

    // One pass, on the calling thread: what the worker runs. For tests and benchmarks.
    // `partial`: a live pass, one segment. The preferred mode cuts the audio window to the audio.
    struct Pass
    {
        bool ok = false;
        bool aborted = false;
        QString text;
        QString error;
    };
    // `maxTokens` > 0 caps the tokens decoded per segment.
    Pass transcribe(const std::vector<float> &audio, const std::string &language, SpeechRecognizer::Mode mode,
                    bool partial, quint64 session, int maxTokens = 0);
    // Loads the model when it is not loaded yet; the reason in French when it cannot be.
    std::optional<QString> load();

    // A long recording: once the audio not yet kept passes `keepAfter`, its first
    // `keepLength` or so (cut at a quiet point) is transcribed once and its text kept, so that
    // each live pass, and the final one, transcribes only the recent audio and stays about as
    // quick as in a short dictation. (whisper itself would cut the recording every 30 s,
    // wherever that falls.)
    struct LiveHead
    {
        quint64 session = 0;
        size_t samples = 0; // of the recording, already transcribed into `text`
        QString text;
    };
    static constexpr size_t keepAfter = 20 * SpeechRecognizer::sampleRate;
    static constexpr size_t keepLength = 15 * SpeechRecognizer::sampleRate;
    Pass livePass(const std::vector<float> &audio, const std::string &language, SpeechRecognizer::Mode mode,
                  quint64 session, LiveHead &head, int maxTokens = 0);
    // The kept text of this session's recording, then the final pass over the rest.
    Pass finalPass(const std::vector<float> &audio, const std::string &language, SpeechRecognizer::Mode mode,
                   quint64 session, const LiveHead &head, int maxTokens = 0);
    // The middle of the quietest tenth of a second of audio[from, to): a place to cut a
    // recording without cutting a word.
    static size_t quietestPoint(const std::vector<float> &audio, size_t from, size_t to);

private:
    void run();

    const WhisperModelFile m_model;
    const int m_threads;
    const std::chrono::milliseconds m_partialInterval;
    const Callbacks m_callbacks;
    whisper_context *m_context = nullptr; // worker thread only (and transcribe's caller)

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_quit = false;
    quint64 m_session = 0;
    std::string m_language;
    SpeechRecognizer::Mode m_mode = SpeechRecognizer::Mode::Preferred;
    std::vector<float> m_audio;
    bool m_speech = false;
    bool m_finishing = false;
    size_t m_transcribed = 0; // audio length at the last partial pass
    // The session passes may run for; a pass whose session is no longer this one aborts.
    std::atomic<quint64> m_live{0};
    std::thread m_thread;
};
