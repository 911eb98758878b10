#pragma once

#include <QString>

// Why a program could not be started, as a French sentence ending with a full stop.
// QProcess reports the system's English text ("execve: Exec format error"); the interface
// never shows it. The file itself is examined first, then the system's reason is mapped.
namespace StartFailure {

QString describe(const QString &program, const QString &systemError);

} // namespace StartFailure
