// Dictation with whisper.cpp on 9 s of sound, with a generated model of the base model's size
// and format (512 wide, 8 heads, 6 layers, q5_1 matrices, random weights): the time of a
// partial pass (audio window cut to the recording), of the final pass, how long a running pass
// takes to stop once cancelled, the live and final passes one minute into a dictation, and the
// peak resident memory. Random weights never end a sentence by themselves, so decoding is
// capped at what the speech would take (9 s: about 25 words, 48 tokens).
// Goals: partial <= 0.7 s, final <= 1.5 s, stop <= 0.2 s, memory <= 200 MB.
#include "BenchSupport.h"
#include "TinyWhisper.h"

#include "engine/SystemInfo.h"
#include "speech/WhisperEngine.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <atomic>
#include <chrono>
#include <thread>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    WhisperModelFile model;
    model.path = dir.filePath("base-sized-q5_1.bin");
    if (!TinyWhisper::write(model.path, 512, 8, 6, true)) {
        std::printf("dictation: cannot write the model\n");
        return 1;
    }
    QFile file(model.path);
    file.open(QIODevice::ReadOnly);
    model.size = file.size();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    model.sha256 = hash.result().toHex();

    // A voice-like sound: a 180 Hz tone with harmonics, its loudness varying by syllable.
    std::vector<float> audio(9 * SpeechRecognizer::sampleRate);
    for (size_t i = 0; i < audio.size(); ++i) {
        const double t = double(i) / SpeechRecognizer::sampleRate;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        audio[i] = float(0.2 * envelope * (std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 360 * t)));
    }

    const int threads = qBound(1, SystemInfo::physicalCores(), 4); // as dictation does
    constexpr int speechTokens = 48;
    WhisperEngine engine(model, threads, std::chrono::seconds(1), {});
    if (std::optional<QString> problem = engine.load()) {
        std::printf("dictation: %s\n", qPrintable(*problem));
        return 1;
    }
    // Processor time as well as wall time: on a shared machine the wall time mostly measures
    // the neighbours; processor time over the thread count is what an idle machine would see.
    auto cpuSeconds = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + t.tv_nsec / 1e9;
    };
    double cpu = 0;
    auto timed = [&](bool partial) {
        QElapsedTimer clock;
        clock.start();
        const double cpuBefore = cpuSeconds();
        const WhisperEngine::Pass pass = engine.transcribe(audio, "fr", SpeechRecognizer::Mode::Preferred, partial, 0, speechTokens);
        if (!pass.ok)
            std::printf("dictation: pass failed: %s\n", qPrintable(pass.error));
        cpu = cpuSeconds() - cpuBefore;
        return clock.nsecsElapsed() / 1e9;
    };
    // In a dictation the partial pass over 9 s follows the one over 8 s, which set up
    // whisper's working buffers for a window nearly as long.
    engine.transcribe(std::vector<float>(audio.cbegin(), audio.cbegin() + 8 * SpeechRecognizer::sampleRate), "fr",
                      SpeechRecognizer::Mode::Preferred, true, 0, speechTokens);
    const double partial = timed(true);
    const double partialCpu = cpu;
    const double final = timed(false);
    const double finalCpu = cpu;

    // Stopping: a final pass of a session, cancelled a quarter of the way in; the time until
    // the pass has returned.
    using Clock = std::chrono::steady_clock;
    engine.begin(1, QStringLiteral("fr"), SpeechRecognizer::Mode::Preferred); // no audio: its worker stays idle
    std::atomic<Clock::rep> returnedAt{0};
    std::thread pass([&] {
        engine.transcribe(audio, "fr", SpeechRecognizer::Mode::Preferred, false, 1, speechTokens);
        returnedAt = Clock::now().time_since_epoch().count();
    });
    QThread::msleep(qint64(final * 250));
    const Clock::rep cancelledAt = Clock::now().time_since_epoch().count();
    engine.cancel();
    pass.join();
    const double stopped = std::chrono::duration<double>(Clock::duration(returnedAt - cancelledAt)).count();
    const double peak = Bench::peakResidentBytes() / 1e6;

    // One minute into a dictation: the older audio's text is kept as the recording grows (as
    // the worker does), so the live and final passes cover the last quarter-minute only;
    // beside them, a pass over the whole minute.
    std::vector<float> minute;
    while (minute.size() < size_t(60 * SpeechRecognizer::sampleRate))
        minute.insert(minute.end(), audio.cbegin(), audio.cend());
    minute.resize(size_t(60 * SpeechRecognizer::sampleRate));
    // Decoding capped at the tokens of the speech a pass hears, as above: 15 s at most for a
    // live pass, 30 s (one whisper window) for the whole minute.
    const auto tokensFor = [](int seconds) { return seconds * speechTokens / 9; };
    WhisperEngine::LiveHead head;
    for (int seconds : {21, 36, 51})
        engine.livePass(std::vector<float>(minute.cbegin(), minute.cbegin() + seconds * SpeechRecognizer::sampleRate), "fr",
                        SpeechRecognizer::Mode::Preferred, 0, head, tokensFor(15));
    // The first pass at this length sets up larger buffers; a dictation pays it once.
    engine.livePass(minute, "fr", SpeechRecognizer::Mode::Preferred, 0, head, tokensFor(15));
    QElapsedTimer liveClock;
    liveClock.start();
    engine.livePass(minute, "fr", SpeechRecognizer::Mode::Preferred, 0, head, tokensFor(15));
    const double minuteLive = liveClock.nsecsElapsed() / 1e9;
    liveClock.restart();
    engine.finalPass(minute, "fr", SpeechRecognizer::Mode::Preferred, 0, head, tokensFor(15));
    const double minuteFinal = liveClock.nsecsElapsed() / 1e9;
    liveClock.restart();
    engine.transcribe(minute, "fr", SpeechRecognizer::Mode::Preferred, false, 0, tokensFor(30));
    const double minuteWhole = liveClock.nsecsElapsed() / 1e9;

    std::printf("dictation: 9 s of sound, %d threads, base-sized generated q5_1 model\n", threads);
    std::printf("dictation: partial pass %.2f s (processor %.2f s), final pass %.2f s (processor %.2f s); "
                "goals 0.7 s and 1.5 s\n", partial, partialCpu, final, finalCpu);
    std::printf("dictation: one minute in, over the last %.1f s: live pass %.2f s, final pass %.2f s "
                "(a pass over the whole minute: %.2f s)\n",
                double(minute.size() - head.samples) / SpeechRecognizer::sampleRate, minuteLive, minuteFinal, minuteWhole);
    if (stopped < 0)
        std::printf("dictation: the pass ended before it could be stopped\n");
    else
        std::printf("dictation: running pass stopped in %.0f ms (goal <= 200)\n", stopped * 1e3);
    std::printf("dictation: peak resident %.0f MB for 9 s (goal <= 200), %.0f MB after the minute\n", peak,
                Bench::peakResidentBytes() / 1e6);
    return 0;
}
