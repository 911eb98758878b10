#pragma once

#include <QString>

// Why the inference server ended on its own, as a French text ending with a full stop: how it
// ended (its exit code, or the signal that ended it) and, when the last lines of its log say
// why, the cause a user can act on (memory, processor, graphics card).
namespace ServerExit {

QString describe(bool crashed, int codeOrSignal, const QString &logTail);

// The end of the file at `path` (at most `bytes`), empty when it cannot be read.
QString logTail(const QString &path, qint64 bytes = 4096);

} // namespace ServerExit
