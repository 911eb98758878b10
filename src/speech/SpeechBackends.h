#pragma once

#include <QString>

// Makes whisper.cpp and the default microphone the recogniser and audio source of every
// dictation, with the model kept in `modelDirectory`.
namespace WhisperDictation {

void install(const QString &modelDirectory);

} // namespace WhisperDictation
