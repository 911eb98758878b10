#include "speech/SpeechBackends.h"

#include "speech/DictationSettings.h"
#include "speech/MicrophoneSource.h"
#include "speech/WhisperRecognizer.h"

#include <QThread>

namespace WhisperDictation {

void install(const QString &modelDirectory, const QString &settingsFile)
{
    SpeechBackends::defaults() = {
        [modelDirectory, settingsFile] {
            WhisperRecognizer::Settings settings;
            settings.dictation = std::make_shared<DictationSettings>(settingsFile);
            settings.modelDirectory = modelDirectory;
            settings.microphoneAccess = &MicrophoneSource::requestAccess;
            settings.threads = qBound(1, QThread::idealThreadCount(), 4);
            return std::make_unique<WhisperRecognizer>(settings);
        },
        [] { return std::make_unique<MicrophoneSource>(); },
    };
}

} // namespace WhisperDictation
