#pragma once

#include <QString>
#include <QUrl>

// Product facts shown by the Help and About sheets.
namespace NimbrelInfo {

QString tagline();

// Who makes Nimbrel, as the credits show it.
QString author();
// The same within a sentence: "Aide rédigée par l'équipe Nimbrel."
QString authorInSentence();
QString authorInitials();
QString authorShortRole();  // one short line: the author created the product
QString authorRole();       // the part the author plays in the project
QString authorProfession(); // what the author does
QString projectParagraph();
QString credit();           // who designed and developed the product
QString rights();           // one-line rights notice

QUrl website();
QString websiteTitle();     // the site's short address
QUrl github();
QUrl documentation();
QUrl issues();

// The application version the build set, read on each call; "1.0" when none is set.
QString version();

} // namespace NimbrelInfo
