#pragma once

#include "chat/ChatMessage.h"
#include "tools/McpTool.h"

#include <QJsonArray>
#include <QJsonObject>

// What a conversation or an agent does with one round of tool calls, apart from running them:
// the tools as the model is offered them, a call read back against them, and a result as the
// model is given it.
namespace ToolRound {

// Rounds of calls for one question; the last one is answered without tools.
inline constexpr int maxRounds = 8;
// What the model is given of one result, at most.
inline constexpr qsizetype maxResultCharacters = 16000;

// The name the model sees for `tool`: "server__tool" with anything outside [A-Za-z0-9_-]
// replaced by "_", at most 64 characters (what OpenAI's "tools" allow).
QString modelName(const McpTool &tool);
// OpenAI's "tools" as JSON text: one function per tool, its parameters its input schema as
// the server wrote it (the engine's grammar follows the order of its properties); empty for none.
QByteArray openAiTools(const QList<McpTool> &tools);

// One call, read against the tools offered.
struct PreparedCall
{
    ChatToolCall call;
    std::optional<McpTool> tool; // none: the model named a tool it was not offered
    QJsonObject arguments;
    // The arguments as they will be sent, pretty-printed, every invisible or control
    // character written out ("<U+202E>"): what the card shows.
    QString shownArguments;
    // Why it will not run (unknown tool, arguments that are not a JSON object, invisible
    // characters), in French; empty when it may.
    QString refusal;
};
PreparedCall prepare(const ChatToolCall &call, const QList<McpTool> &tools);

// The "tool" message's text for the model: the result's text, or why there is none, cut at
// maxResultCharacters.
QString forModel(const McpToolResult &result);
// Said instead of a result when the user did not let the call run.
QString skipped();
QString refusedByPermission();
// Added to the last round, which offers no tools.
QString answerNow();

} // namespace ToolRound
