#pragma once

#include <QString>

// Where Nimbrel keeps its data: one per-user support directory (normally
// ~/.local/share/Nimbrel, honouring XDG_DATA_HOME). Each location is computed once,
// on first use, without touching the disk.
namespace AppPaths {

QString support();
QString modelsDir();
QString engineDir();
QString registryURL();
QString skillsURL();
QString agentsURL();
// The MCP servers the user added (it may hold their tokens: 0600).
QString mcpURL();
// One capped log of standard error per stdio MCP server.
QString mcpLogsDir();
QString serverLogURL();
// Nimbrel's settings (an INI file): the dictation model chosen, say.
QString settingsFile();

// Creates support, Models and Engine (with parents), in that order. Best effort: a
// failure is ignored and the next directory is still tried; the operation that later
// writes there reports the problem.
void ensure();

} // namespace AppPaths
