#include "speech/SpeechBackends.h"

#include "speech/MicrophoneSource.h"
#include "speech/WhisperRecognizer.h"

#include <QThread>

namespace WhisperDictation {

void install(const QString &modelDirectory)
{
    SpeechBackends::defaults() = {
        [modelDirectory] {
            WhisperRecognizer::Settings settings;
            settings.model = WhisperModelFile::base(modelDirectory);
            settings.microphonePresent = &MicrophoneSource::present;
            settings.threads = qBound(1, QThread::idealThreadCount(), 4);
            return std::make_unique<WhisperRecognizer>(settings);
        },
        [] { return std::make_unique<MicrophoneSource>(); },
    };
}

} // namespace WhisperDictation
