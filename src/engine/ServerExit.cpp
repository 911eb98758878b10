/*
 * Builds the sentence shown when the server stops by itself. describe first words the exit code or
 * signal, then searches the log text it is given for known clues and appends the first matching
 * cause. logTail supplies such text from the end of a file.
 */
#include "engine/ServerExit.h"

#include <QFile>

#include <csignal>

namespace ServerExit {

namespace {

// An unlisted signal gets the generic word, and describe adds the number: signal 1 reads "signal
// (signal 1).".
QString signalName(int number)
{
    switch (number) {
    case SIGKILL:
        return QStringLiteral("arrêt forcé");
    case SIGTERM:
        return QStringLiteral("demande d'arrêt");
    case SIGSEGV:
        return QStringLiteral("accès mémoire invalide");
    case SIGILL:
        return QStringLiteral("instruction non prise en charge");
    case SIGABRT:
        return QStringLiteral("abandon");
    case SIGBUS:
        return QStringLiteral("erreur de bus");
    case SIGFPE:
        return QStringLiteral("erreur de calcul");
    default:
        return QStringLiteral("signal");
    }
}

} // namespace

// `crashed` decides how the number is read: 9 gives "arrêt forcé (signal 9)." after a crash and
// "code de sortie 9." otherwise.
QString describe(bool crashed, int codeOrSignal, const QString &logTail)
{
    static const QString processor = QStringLiteral("Ce processeur ne prend pas en charge les instructions de ce moteur.");
    const QString text = crashed ? QStringLiteral("%1 (signal %2).").arg(signalName(codeOrSignal)).arg(codeOrSignal)
                           : QStringLiteral("code de sortie %1.").arg(codeOrSignal);
    // What the server's own last words say, most specific first.
    struct Cause
    {
        QStringList clues;
        QString sentence;
    };
    static const QList<Cause> causes{
        {{QStringLiteral("ErrorOutOfDeviceMemory"), QStringLiteral("out of memory"), QStringLiteral("failed to allocate"),
          QStringLiteral("cannot allocate memory"), QStringLiteral("bad_alloc")},
         QStringLiteral("La mémoire manque pour ce modèle : essayez une quantification plus légère.")},
        {{QStringLiteral("illegal instruction")}, processor},
        {{QStringLiteral("ErrorDeviceLost"), QStringLiteral("device lost")},
         QStringLiteral("Le processeur graphique a cessé de répondre.")},
    };
    // The order of the table decides, not the position in the log: a tail holding both "device
    // lost" and "out of memory" reports the memory cause.
    for (const Cause &cause : causes) {
        for (const QString &clue : cause.clues)
            if (logTail.contains(clue, Qt::CaseInsensitive))
                return text + QLatin1Char(' ') + cause.sentence;
    }
    // An illegal instruction kills the server before it can write a word.
    return crashed && codeOrSignal == SIGILL ? text + QLatin1Char(' ') + processor : text;
}

QString logTail(const QString &path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Clamped at 0 for files shorter than `bytes`: with 4096, a file of 10000 bytes is read from
    // 5904 and one of 1000 from its start. The cut may fall inside a UTF-8 character, which then
    // decodes as a replacement character.
    file.seek(std::max<qint64>(0, file.size() - bytes));
    return QString::fromUtf8(file.readAll());
}

} // namespace ServerExit
