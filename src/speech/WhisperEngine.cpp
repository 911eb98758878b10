/*
 * One worker thread sleeps until the session has enough new speech or is finishing, then runs a
 * pass over a copy of the recording. The public calls change the shared state under m_mutex, and
 * passes run with it unlocked, so audio keeps arriving meanwhile. m_session says whether new
 * passes may start, m_live whether the running one may go on; the final pass needs both, as it
 * clears the first and must still run to its end. Older audio of a long recording is transcribed
 * once and kept as text in a LiveHead.
 */
#include "speech/WhisperEngine.h"

#include <whisper.h>

#include <algorithm>

namespace {

// whisper.cpp and ggml describe every step on standard error; dictation has nothing to say there.
void quiet(enum ggml_log_level, const char *, void *) {}

struct AbortCheck
{
    const std::atomic<quint64> *live;
    quint64 session;
};

// Given to whisper as its abort callback: true stops the computation. It runs in the middle of a
// pass, hence an atomic rather than the mutex.
bool shouldAbort(void *data)
{
    const auto *check = static_cast<const AbortCheck *>(data);
    return check->live->load() != check->session;
}

} // namespace

WhisperEngine::WhisperEngine(WhisperModelFile model, int threads, std::chrono::milliseconds partialInterval,
                             Callbacks callbacks)
    : m_model(std::move(model))
    , m_threads(std::max(1, threads))
    , m_partialInterval(partialInterval)
    , m_callbacks(std::move(callbacks))
{
    whisper_log_set(quiet, nullptr);
    // Started in the body, once the members run() reads are initialised.
    m_thread = std::thread([this] { run(); });
}

WhisperEngine::~WhisperEngine()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        // No session is numbered 0, so this aborts a running pass and the join below does not wait
        // for its full length.
        m_session = 0;
        m_live = 0;
    }
    m_wake.notify_all();
    // The context may be freed only after the join: until then the worker can still be using it.
    m_thread.join();
    if (m_context)
        whisper_free(m_context);
}

void WhisperEngine::begin(quint64 session, const QString &language, SpeechRecognizer::Mode mode)
{
    {
        std::lock_guard lock(m_mutex);
        m_session = session;
        // A pass still running for the previous session aborts on seeing the new number.
        m_live = session;
        m_language = language.toStdString();
        m_mode = mode;
        m_audio.clear();
        m_speech = false;
        m_finishing = false;
        m_transcribed = 0;
    }
    m_wake.notify_all();
}

void WhisperEngine::append(const QList<float> &samples, bool speech)
{
    {
        std::lock_guard lock(m_mutex);
        // Audio that comes after finish() is dropped, so the final pass covers the recording as it
        // stood then.
        if (!m_session || m_finishing)
            return;
        m_audio.insert(m_audio.end(), samples.cbegin(), samples.cend());
        // Replaced, not accumulated: the caller passes the state of the whole recording, not of
        // this buffer.
        m_speech = speech;
    }
    m_wake.notify_all();
}

void WhisperEngine::finish()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_session)
            return;
        m_finishing = true;
    }
    m_wake.notify_all();
}

void WhisperEngine::cancel()
{
    std::lock_guard lock(m_mutex);
    // Nobody needs waking here: a sleeping worker has nothing to do without a session, and a
    // running pass polls m_live.
    m_session = 0;
    m_live = 0;
    m_audio = {};
}

std::optional<QString> WhisperEngine::load()
{
    // A loaded context is kept for the engine's life, so the file is hashed once; after a failure
    // the next pass tries again.
    if (m_context)
        return std::nullopt;
    if (std::optional<QString> problem = m_model.problem())
        return problem;
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    m_context = whisper_init_from_file_with_params(m_model.path.toLocal8Bit().constData(), params);
    if (!m_context)
        return QStringLiteral("le modèle de reconnaissance vocale n'a pas pu être chargé.");
    return std::nullopt;
}

WhisperEngine::Pass WhisperEngine::transcribe(const std::vector<float> &audio, const std::string &language,
                                              SpeechRecognizer::Mode mode, bool partial, quint64 session, int maxTokens)
{
    Pass pass;
    if (std::optional<QString> problem = load()) {
        pass.error = *problem;
        return pass;
    }
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    const bool safe = mode == SpeechRecognizer::Mode::Safe;
    params.n_threads = safe ? 1 : m_threads;
    params.language = language.c_str();
    params.translate = false;
    // Successive passes cover the same audio again, so the text of one must not prompt the next.
    params.no_context = true;
    params.no_timestamps = true;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_special = false;
    params.print_timestamps = false;
    params.suppress_blank = true;
    params.max_tokens = maxTokens;
    // No re-decoding at higher temperatures when a decode looks unsure: each retry costs as
    // much as the pass (five times more with its several candidates), the user is waiting
    // for the text, and can correct a word more easily than wait for it.
    params.temperature_inc = 0.0f;
    params.greedy.best_of = 1; // one decoder is all a pass at temperature 0 uses
    params.single_segment = partial;
    if (!safe) {
        // The encoder's window shortened to the audio (50 positions a second, plus a margin of
        // 1.3 s) instead of whisper's 30 s: a dictation is a few seconds long, and the
        // encoder's cost grows with its window; the final pass over 9 s takes a third of the
        // time. The safe settings keep the full window.
        const qsizetype rate = SpeechRecognizer::sampleRate;
        // Rounded up to whole seconds: 8.2 s counts as 9 and gets 50 * 9 + 64 = 514 positions.
        // From 29 s on the sum passes 1500, whisper's full window, and is capped.
        const int seconds = int((qsizetype(audio.size()) + rate - 1) / rate);
        params.audio_ctx = std::min(1500, 50 * seconds + 64);
    }
    // Lives on the stack, which is enough because whisper_full returns only when the pass is over.
    AbortCheck check{&m_live, session};
    params.abort_callback = shouldAbort;
    params.abort_callback_user_data = &check;

    const int status = whisper_full(m_context, params, audio.data(), int(audio.size()));
    // Tested before the status, since an aborted whisper_full also returns an error code and a
    // cancelled session must not be reported as failed.
    if (m_live.load() != session) {
        pass.aborted = true;
        return pass;
    }
    if (status != 0) {
        pass.error = QStringLiteral("la transcription a échoué (code %1).").arg(status);
        return pass;
    }
    QString text;
    const int segments = whisper_full_n_segments(m_context);
    for (int i = 0; i < segments; ++i)
        text += QString::fromUtf8(whisper_full_get_segment_text(m_context, i));
    pass.ok = true;
    pass.text = text.simplified();
    return pass;
}

size_t WhisperEngine::quietestPoint(const std::vector<float> &audio, size_t from, size_t to)
{
    constexpr size_t frame = SpeechRecognizer::sampleRate / 10;
    to = std::min(to, audio.size());
    from = std::min(from, to);
    // The middle of the range is the answer when it is too short to hold one frame.
    size_t best = from + (to - from) / 2;
    double quietest = -1;
    for (size_t start = from; start + frame <= to; start += frame) {
        double energy = 0;
        for (size_t i = start; i < start + frame; ++i)
            energy += double(audio[i]) * audio[i];
        // The strict comparison keeps the earliest of equally quiet frames: in pure silence from
        // 12 s to 18 s, the cut falls at 12.05 s.
        if (quietest < 0 || energy < quietest) {
            quietest = energy;
            best = start + frame / 2;
        }
    }
    return best;
}

WhisperEngine::Pass WhisperEngine::livePass(const std::vector<float> &audio, const std::string &language,
                                            SpeechRecognizer::Mode mode, quint64 session, LiveHead &head, int maxTokens)
{
    if (head.session != session)
        head = {session, 0, {}};
    // With nothing kept yet and 20.5 s recorded, the cut is sought between 12 s and 18 s. If it
    // falls at 15.35 s, the pass below covers the last 5.15 s, and the next cut waits until the
    // recording passes 35.35 s.
    if (audio.size() > head.samples + keepAfter) {
        const size_t around = head.samples + keepLength;
        const size_t cut = quietestPoint(audio, around - 3 * SpeechRecognizer::sampleRate,
                                         around + 3 * SpeechRecognizer::sampleRate);
        const Pass kept = transcribe(std::vector<float>(audio.cbegin() + qsizetype(head.samples), audio.cbegin() + qsizetype(cut)),
                                     language, mode, true, session, maxTokens);
        // The head changes only when its text exists, so `samples` and `text` always describe the
        // same stretch of audio.
        if (!kept.ok)
            return kept;
        head.samples = cut;
        head.text = (head.text + QLatin1Char(' ') + kept.text).simplified();
    }
    Pass pass = transcribe(std::vector<float>(audio.cbegin() + qsizetype(head.samples), audio.cend()), language, mode,
                           true, session, maxTokens);
    if (pass.ok)
        pass.text = (head.text + QLatin1Char(' ') + pass.text).simplified();
    return pass;
}

WhisperEngine::Pass WhisperEngine::finalPass(const std::vector<float> &audio, const std::string &language,
                                             SpeechRecognizer::Mode mode, quint64 session, const LiveHead &head,
                                             int maxTokens)
{
    // The head may still belong to an earlier session when this one ended before its first live
    // pass; then the whole recording is transcribed.
    const size_t kept = head.session == session ? std::min(head.samples, audio.size()) : 0;
    Pass pass = transcribe(std::vector<float>(audio.cbegin() + qsizetype(kept), audio.cend()), language, mode, false,
                           session, maxTokens);
    if (pass.ok && kept)
        pass.text = (head.text + QLatin1Char(' ') + pass.text).simplified();
    return pass;
}

void WhisperEngine::run()
{
    LiveHead head; // worker thread only
    // The new audio required between two live passes, in samples: an interval of 1000 ms makes it
    // one second's worth.
    const size_t stride = size_t(SpeechRecognizer::sampleRate * m_partialInterval.count() / 1000);
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Audio that arrives during a slow pass counts: if the pass over 3 s takes 1.5 s, the next
        // starts at once on 4.5 s, and the lengths in between are skipped.
        m_wake.wait(lock, [&] {
            return m_quit || (m_session && (m_finishing || (m_speech && m_audio.size() >= m_transcribed + stride)));
        });
        if (m_quit)
            return;
        const quint64 session = m_session;
        const bool final = m_finishing;
        const std::string language = m_language;
        const SpeechRecognizer::Mode mode = m_mode;
        std::vector<float> audio = m_audio;
        m_transcribed = audio.size();
        // m_finishing stays set until the next begin(), so without this the wait would let the
        // same final pass run again. m_live is left alone, or the pass would abort itself.
        if (final)
            m_session = 0; // one final pass per session
        lock.unlock();

        const Pass pass = final ? finalPass(audio, language, mode, session, head)
                                : livePass(audio, language, mode, session, head);

        lock.lock();
        if (pass.aborted)
            continue;
        if (!pass.ok) {
            // begin() may have opened another session during the pass; that one must not be
            // closed.
            if (m_session == session)
                m_session = 0; // a failed session runs no more passes
            // Callbacks run unlocked, so they may call the engine without deadlock. Whatever
            // changes meanwhile is seen when the wait tests its condition again.
            lock.unlock();
            m_callbacks.onError(session, pass.error);
            lock.lock();
            continue;
        }
        lock.unlock();
        m_callbacks.onResult(session, SpeechResult{pass.text, final});
        lock.lock();
    }
}
