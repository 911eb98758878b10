/*
 * Turns the arguments into an Outcome: a text with an exit code, a command to run without a
 * window, or a default Outcome that asks for neither. The same option constants feed the parser in
 * evaluate and the text built by helpText, so the help shows the names the parser accepts.
 * Recognised options are answered first, and what is left over is judged only when strict is true.
 * Nothing is printed here and the process is not ended: both are left to whoever receives the
 * Outcome.
 */
#include "app/CommandLine.h"

#include <QCommandLineParser>

namespace CommandLine {

namespace {

// A new option belongs in three places: a constant here, an addOption in evaluate and one of the
// two lists in helpText.
const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                    QStringLiteral("Affiche cette aide et quitte."));
const QCommandLineOption versionOption({QStringLiteral("v"), QStringLiteral("version")},
                                       QStringLiteral("Affiche la version de Nimbrel et quitte."));
// The third argument names a value, and that is what makes the option take one. Without it, as for
// --list, the option is a plain flag.
const QCommandLineOption installOption(QStringLiteral("install"),
                                       QStringLiteral("Installe un modèle du Hub Hugging Face sans ouvrir de fenêtre."),
                                       QStringLiteral("PROPRIÉTAIRE/NOM[:FICHIER]"));
const QCommandLineOption listOption(QStringLiteral("list"), QStringLiteral("Affiche les modèles installés et quitte."));
const QCommandLineOption shareOption(QStringLiteral("share"),
                                     QStringLiteral("Partage cette machine avec vos autres ordinateurs, jusqu'à Ctrl+C."));
const QCommandLineOption serveOption(QStringLiteral("serve"),
                                     QStringLiteral("Sert vos modèles aux applications de cet ordinateur (API OpenAI et "
                                                    "Anthropic), jusqu'à Ctrl+C."));
const QCommandLineOption keyFileOption(QStringLiteral("key-file"), QStringLiteral("Avec --serve : la clé, lue dans ce fichier."),
                                       QStringLiteral("FICHIER"));
const QCommandLineOption listenOption(QStringLiteral("listen"), QStringLiteral("Avec --share ou --serve : adresse et port d'écoute."),
                                      QStringLiteral("ADRESSE:PORT"));
const QCommandLineOption codeFileOption(QStringLiteral("code-file"),
                                        QStringLiteral("Avec --share : le code d'appariement, lu dans ce fichier."),
                                        QStringLiteral("FICHIER"));

} // namespace

QString helpText()
{
    // Written out rather than QCommandLineParser::helpText(), whose headings are English.
    QString text = QStringLiteral("Utilisation : nimbrel [options]\n"
                                  "Nimbrel, un assistant d'IA privé qui fonctionne sur cet ordinateur.\n\n"
                                  "Options :\n");
    // Options in this list need a short name, then a long one, as both are read by position. The
    // left column is padded to 18 characters: "  -h, --help" has 12 and gets 6 spaces.
    for (const QCommandLineOption &option : {helpOption, versionOption}) {
        const QStringList names = option.names();
        const QString left = QStringLiteral("  -%1, --%2").arg(names.at(0), names.at(1));
        text += left.leftJustified(18) + option.description() + QLatin1Char('\n');
    }
    text += QStringLiteral("\nSans fenêtre :\n");
    for (const QCommandLineOption &option : {installOption, listOption, shareOption, serveOption, listenOption, codeFileOption, keyFileOption}) {
        const QString value = option.valueName().isEmpty() ? QString() : QLatin1Char(' ') + option.valueName();
        text += QStringLiteral("  --%1%2\n      %3\n").arg(option.names().constFirst(), value, option.description());
    }
    return text;
}

Outcome evaluate(const QStringList &arguments, bool strict)
{
    QCommandLineParser parser;
    parser.addOption(helpOption);
    parser.addOption(versionOption);
    parser.addOption(installOption);
    parser.addOption(listOption);
    parser.addOption(shareOption);
    parser.addOption(listenOption);
    parser.addOption(codeFileOption);
    parser.addOption(serveOption);
    parser.addOption(keyFileOption);
    // A false result is not acted on yet: an unknown option causes it, but the known options are
    // still recorded and can be answered below.
    const bool parsed = parser.parse(arguments);
    // The order of these tests settles combinations: --list --help prints the help, and --share
    // --serve shares.
    if (parser.isSet(helpOption))
        return {true, 0, helpText(), {}};
    if (parser.isSet(versionOption))
        return {true, 0, QStringLiteral("Nimbrel %1\n").arg(QStringLiteral(NIMBREL_VERSION)), {}};
    if (parser.isSet(installOption) && !parser.value(installOption).isEmpty())
        return {false, 0, {}, {}, Outcome::Command::Install, parser.value(installOption)};
    if (parser.isSet(listOption))
        return {false, 0, {}, {}, Outcome::Command::List, {}};
    // The braces fill Outcome by position, so they depend on the order in which its fields are
    // declared.
    if (parser.isSet(shareOption))
        return {false, 0, {}, {}, Outcome::Command::Share, {}, parser.value(listenOption), parser.value(codeFileOption)};
    if (parser.isSet(serveOption)) {
        Outcome serve{false, 0, {}, {}, Outcome::Command::Serve, {}, parser.value(listenOption)};
        serve.keyFile = parser.value(keyFileOption);
        return serve;
    }
    // Before Qt has taken its own options, "-platform offscreen" would look like unknown letters
    // followed by a stray argument.
    if (!strict)
        return {};
    QString problem;
    // Unknown options are tested first because they also make parsed false, and would otherwise
    // get the general message below.
    if (!parser.unknownOptionNames().isEmpty()) {
        const QString name = parser.unknownOptionNames().constFirst();
        // After a single dash each letter is an option of its own, so "-xyz" is reported as "-x",
        // while "--foo" keeps its whole name.
        problem = QStringLiteral("Option inconnue : %1%2").arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name);
    } else if (!parsed) {
        // Reached, for example, when --listen ends the line without its value.
        problem = QStringLiteral("Ligne de commande invalide : %1").arg(parser.errorText());
    } else if (!parser.positionalArguments().isEmpty()) {
        problem = QStringLiteral("Argument inattendu : %1").arg(parser.positionalArguments().constFirst());
    }
    if (problem.isEmpty())
        return {};
    return {true, 2, {}, problem + QStringLiteral("\nnimbrel --help affiche les options.\n")};
}

} // namespace CommandLine
