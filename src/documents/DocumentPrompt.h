#pragma once

#include "chat/ChatMessage.h"
#include "documents/DocumentText.h"
#include "documents/PassageIndex.h"

#include <QList>
#include <QString>

// How documents are written into a message for the model, and what the user is told about it.
namespace DocumentPrompt {

// "[Document : rapport.pdf, 12 pages]", the text with "— p. 4 —" before each page, then
// "[Fin du document rapport.pdf]".
QString whole(const QString &fileName, const DocumentText &text);
// "[Extraits de <title>, choisis pour cette question]", each passage under "— rapport.pdf, p. 4 —",
// then "[Fin des extraits]". The passages go in reading order.
QString excerpts(const QString &title, const QList<PassageHit> &passages);
// "[Document : contrat.odt — illisible : <reason>]"
QString unreadable(const QString &fileName, const QString &problem);

// The best passages whose text fits in `characters`, best first; then put back in reading order
// (by file, then by their place in it).
QList<PassageHit> choose(const QList<PassageHit> &ranked, qsizetype characters);
QList<ChatSource> sources(const QList<PassageHit> &passages);

// The chip's words: "12 pages · 8 400 jetons · lu en entier", "312 pages · lu par extraits".
QString wholeSummary(const DocumentText &text, int tokens);
QString excerptsSummary(const DocumentText &text);
// `summary`, then what the reader noted ("Encodage incertain : lu comme Windows-1252."), if anything.
QString withNote(const QString &summary, const DocumentText &text);

} // namespace DocumentPrompt
