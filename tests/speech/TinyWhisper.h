#pragma once

#include <QString>

// Writes a whisper model in whisper.cpp's file format with the real structure (80 mel bins,
// 1500 audio positions, 448 text positions, the multilingual vocabulary) and random weights:
// it loads and runs the whole pipeline, and what it writes is meaningless. `state`, `heads`
// and `layers` set its width and depth (512, 8 and 6 make a base-sized model); `q5_1` stores
// its matrices in the 5-bit format of the published q5_1 models instead of half floats.
namespace TinyWhisper {

bool write(const QString &path, int state = 64, int heads = 2, int layers = 2, bool q5_1 = false);

} // namespace TinyWhisper
