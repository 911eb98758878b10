// The command lines a model's answer asks for ("ACTION: …"), and what is decided about each
// before anything runs. Each command must be one line of the answer (no line feed or carriage
// return inside, found in the answer as it stands); any other character a display could break
// or reorder on must be caught by the character check, and the checks must hold together.
#include "agents/ActionRunner.h"
#include "agents/CommandCharacters.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

bool endsLine(QChar c)
{
    return c == u'\n' || c == u'\r';
}

// What a display may break a line on or hide: the check must refuse a command holding one.
bool isHiddenBreak(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x0B || u == 0x0C || u == 0x85 || u == 0x2028 || u == 0x2029 || u == 0 || u == 0x202E;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString answer = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QStringList commands = ActionRunner::extractActions(answer);
    if (commands.size() > answer.count(QLatin1String("ACTION:"), Qt::CaseInsensitive))
        std::abort();
    for (const QString &command : commands) {
        if (command.isEmpty() || std::any_of(command.cbegin(), command.cend(), endsLine) || !answer.contains(command))
            std::abort();
        const std::optional<char32_t> forbidden = CommandCharacters::forbiddenCharacter(command);
        if (std::any_of(command.cbegin(), command.cend(), isHiddenBreak) && !forbidden)
            std::abort();
        if (forbidden) {
            // Refused: what the log and the model are told must itself be free of it.
            if (CommandCharacters::forbiddenCharacter(CommandCharacters::refusalBlock(command, *forbidden).remove(u'\n')))
                std::abort();
            continue;
        }
        if (ActionRunner::isDetachedLaunch(command)) {
            // An application opened on purpose, never a command line that could do more.
            for (const char *sign : {";", "&", "|", "$", "`", "<", ">", "(", ")", "\\"}) {
                if (command.contains(QLatin1String(sign)))
                    std::abort();
            }
            ActionRunner::detachedLaunchLine(command);
        }
        if (ActionRunner::isIncomplete(command))
            ActionRunner::incompleteCommandLine(command);
    }
    return 0;
}
