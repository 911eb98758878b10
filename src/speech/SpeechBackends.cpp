#include "speech/SpeechBackends.h"

#include "engine/SystemInfo.h"
#include "speech/DictationSettings.h"
#include "speech/MicrophoneSource.h"
#include "speech/WhisperRecognizer.h"

namespace WhisperDictation {

void install(const QString &modelDirectory, const QString &settingsFile)
{
    // ggml's threads wait for each other by spinning: more threads than physical cores, and
    // the passes slow down.
    const int threads = qBound(1, SystemInfo::physicalCores(), 4);
    SpeechBackends::defaults() = {
        [modelDirectory, settingsFile, threads] {
            WhisperRecognizer::Settings settings;
            settings.dictation = std::make_shared<DictationSettings>(settingsFile);
            settings.modelDirectory = modelDirectory;
            settings.microphoneAccess = &MicrophoneSource::requestAccess;
            settings.threads = threads;
            return std::make_unique<WhisperRecognizer>(settings);
        },
        [] { return std::make_unique<MicrophoneSource>(); },
    };
}

} // namespace WhisperDictation
