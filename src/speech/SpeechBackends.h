#pragma once

#include <QString>

// Makes whisper.cpp and the default microphone the recogniser and audio source of every
// dictation, with the model kept in `modelDirectory` and the choice of model in `settingsFile`.
namespace WhisperDictation {

void install(const QString &modelDirectory, const QString &settingsFile);

} // namespace WhisperDictation
