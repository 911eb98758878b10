/*
 * Picks one sentence by elimination: each check returns as soon as it applies, so a later one may
 * rely on the earlier ones having failed, and a general sentence closes the list.
 */
#include "engine/StartFailure.h"

#include <QFileInfo>

namespace StartFailure {

QString describe(const QString &program, const QString &systemError)
{
    const QFileInfo file(program);
    // A bare name is looked up in the current directory, not in PATH, and a symbolic link whose
    // target is gone counts as missing.
    if (!file.exists())
        return QStringLiteral("le fichier %1 est introuvable.").arg(program);
    // Tested before the execute permission, which folders usually have too.
    if (file.isDir())
        return QStringLiteral("%1 est un dossier, pas un programme.").arg(program);
    if (!file.isExecutable())
        return QStringLiteral("le fichier %1 n'est pas exécutable.").arg(program);

    // The system's reasons (strerror texts), most specific first.
    struct Reason
    {
        const char *systemText;
        const char *sentence;
    };
    static const Reason reasons[] = {
        {"Exec format error", "le fichier %1 n'est pas un programme pour cette machine."},
        {"Permission denied", "l'accès au fichier %1 est refusé."},
        // The file is there: what is missing is its interpreter or its loader.
        {"No such file or directory", "le programme %1 ne trouve pas son interpréteur ou sa bibliothèque de chargement."},
        {"Text file busy", "le fichier %1 est en cours d'écriture."},
        {"Cannot allocate memory", "la mémoire manque pour démarrer %1."},
        {"Resource temporarily unavailable", "le système manque de ressources pour démarrer %1."},
        {"Argument list too long", "la ligne de commande de %1 est trop longue."},
    };
    for (const Reason &reason : reasons) {
        // A substring search, so a prefix does not matter: "execve: Text file busy" picks the
        // fourth entry.
        if (systemError.contains(QLatin1String(reason.systemText), Qt::CaseInsensitive))
            return QString::fromUtf8(reason.sentence).arg(program);
    }
    // Also reached when systemError is empty.
    return QStringLiteral("le système a refusé de démarrer %1.").arg(program);
}

} // namespace StartFailure
