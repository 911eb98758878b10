#pragma once

#include "agents/AgentRun.h"

#include <optional>

// Writes a run's log as plain text (agentLogText) to `path`, atomically: a file that cannot
// be written is left as it was. Returns the reason, in French, when it failed.
std::optional<QString> writeAgentLog(const QString &path, const QList<AgentRunEntry> &entries);
