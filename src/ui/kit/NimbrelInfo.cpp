/*
 * Supplies the fixed French texts, links and version string that describe the product, through
 * free functions that take no argument. The texts come from literals and the links from
 * function-local statics, so only the version depends on run-time state, which it reads from the
 * application object.
 */
#include "ui/kit/NimbrelInfo.h"

#include <QCoreApplication>

namespace NimbrelInfo {

QString tagline()
{
    return QStringLiteral("IA générative 100 % locale");
}

QString author()
{
    return QStringLiteral("L'équipe Nimbrel");
}

QString authorInSentence()
{
    // Differs from author() only in the case of the article. The paragraph, credit and rights
    // texts spell the name out again, so a change of name has to be made in each of them.
    return QStringLiteral("l'équipe Nimbrel");
}

QString authorInitials()
{
    return QStringLiteral("N");
}

QString authorShortRole()
{
    return QStringLiteral("Créateurs de Nimbrel");
}

QString authorRole()
{
    return QStringLiteral("Conçoit, développe et maintient Nimbrel");
}

QString authorProfession()
{
    return QStringLiteral("Ingénierie logicielle et IA locale");
}

QString projectParagraph()
{
    return QStringLiteral(
        "Nimbrel est conçu, développé et maintenu par l'équipe Nimbrel. Son but : une IA générative privée, "
        "durable et agréable à utiliser sur le bureau, qui ne dépend d'aucun service en ligne.");
}

QString credit()
{
    return QStringLiteral("Conçu et développé par l'équipe Nimbrel");
}

QString rights()
{
    return QStringLiteral("© 2026 L'équipe Nimbrel. Tous droits réservés.");
}

// Fixed addresses of the build, parsed once.
QUrl website()
{
    static const QUrl url(QStringLiteral("https://nimbrel.app"));
    return url;
}

QString websiteTitle()
{
    // Taking the host drops the scheme and any path, so the title follows website() without a
    // second literal.
    return website().host();
}

QUrl github()
{
    static const QUrl url(QStringLiteral("https://github.com/nimbrel"));
    return url;
}

QUrl documentation()
{
    static const QUrl url(QStringLiteral("https://nimbrel.app/docs"));
    return url;
}

QUrl issues()
{
    static const QUrl url(QStringLiteral("https://github.com/nimbrel/nimbrel/issues"));
    return url;
}

QString version()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.0") : version;
}

} // namespace NimbrelInfo
