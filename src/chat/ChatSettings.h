#pragma once

#include <QString>

// The chat's settings kept in settings.ini.
namespace ChatSettings {

// "Longueur des réponses": how many tokens one answer may take before it is cut.
enum class AnswerLength { Short, Long, Unlimited };

// 512, 2 048, or 0 for no limit (the server then stops at the end of its context).
int maxTokens(AnswerLength length);
// "Courte (512 jetons)", "Longue (2 048 jetons)", "Sans limite".
QString label(AnswerLength length);

// Courte unless the user chose otherwise (chat/answerLength).
AnswerLength answerLength();
void setAnswerLength(AnswerLength length);

// "Conserver les conversations sur cet ordinateur": off unless the user turns it on
// (chat/keepConversations). Conversations otherwise live in memory only.
bool keepsConversations();
void setKeepsConversations(bool keep);

} // namespace ChatSettings
