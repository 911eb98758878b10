#include "agents/AgentRun.h"

QStringList AgentRun::lines() const
{
    QStringList texts;
    texts.reserve(entries.size());
    for (const AgentRunEntry &entry : entries)
        texts << entry.text;
    return texts;
}
