/*
 * Turns the answer-length choice into a token limit, a French label and a stored word, and keeps
 * it with the keep-conversations switch in the settings file. No state is held between calls: each
 * getter and setter opens its own QSettings on the same ini path.
 */
#include "chat/ChatSettings.h"

#include "chat/ChatService.h"
#include "core/AppPaths.h"

#include <QSettings>

namespace ChatSettings {

namespace {

const QString answerLengthKey = QStringLiteral("chat/answerLength");
const QString keepKey = QStringLiteral("chat/keepConversations");

} // namespace

int maxTokens(AnswerLength length)
{
    switch (length) {
    case AnswerLength::Short:
        return ChatService::maxTokens;
    case AnswerLength::Long:
        return 2048;
    case AnswerLength::Unlimited:
        break;
    }
    return 0;
}

QString label(AnswerLength length)
{
    // The figures in these labels are plain text, so they need changing along with maxTokens().
    switch (length) {
    case AnswerLength::Short:
        return QStringLiteral("Courte (512 jetons)");
    case AnswerLength::Long:
        return QStringLiteral("Longue (2 048 jetons)");
    case AnswerLength::Unlimited:
        break;
    }
    return QStringLiteral("Sans limite");
}

AnswerLength answerLength()
{
    const QString value = QSettings(AppPaths::settingsFile(), QSettings::IniFormat).value(answerLengthKey).toString();
    // A missing key or an unknown word falls through to Short.
    if (value == QLatin1String("long"))
        return AnswerLength::Long;
    if (value == QLatin1String("unlimited"))
        return AnswerLength::Unlimited;
    return AnswerLength::Short;
}

void setAnswerLength(AnswerLength length)
{
    // The words for Long and Unlimited must match those answerLength() compares; "short" is
    // matched by nothing and comes back through its fallback.
    const QString value = length == AnswerLength::Long        ? QStringLiteral("long")
                          : length == AnswerLength::Unlimited ? QStringLiteral("unlimited")
                                                              : QStringLiteral("short");
    QSettings(AppPaths::settingsFile(), QSettings::IniFormat).setValue(answerLengthKey, value);
}

bool keepsConversations()
{
    return QSettings(AppPaths::settingsFile(), QSettings::IniFormat).value(keepKey, false).toBool();
}

void setKeepsConversations(bool keep)
{
    QSettings(AppPaths::settingsFile(), QSettings::IniFormat).setValue(keepKey, keep);
}

} // namespace ChatSettings
