// The command lines a model's answer asks for ("ACTION: …"), and what is decided about each
// before anything runs. Each command must be one line of the answer (no line break of any
// kind inside, found in the answer as it stands), and the checks on it must hold together.
#include "agents/ActionRunner.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

bool isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString answer = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QStringList commands = ActionRunner::extractActions(answer);
    if (commands.size() > answer.count(QLatin1String("ACTION:"), Qt::CaseInsensitive))
        std::abort();
    for (const QString &command : commands) {
        if (command.isEmpty() || std::any_of(command.cbegin(), command.cend(), isLineBreak) || !answer.contains(command))
            std::abort();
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
