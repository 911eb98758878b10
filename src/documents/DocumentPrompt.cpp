/*
 * Builds the French text that stands for documents in a message to the model, and the short labels
 * that tell the user how a document was read. A document goes in whole through `whole`, or as
 * passages: `choose` trims ranked hits to a character budget and puts them back in order, and its
 * result has the form that both `excerpts` and `sources` take. The functions keep no state and
 * open no file; they work from the values passed in.
 */
#include "documents/DocumentPrompt.h"

#include <QFileInfo>
#include <QLocale>

namespace {

QString pagesPrefix(const DocumentText &text)
{
    // Without a count the prefix is empty, so the label starts straight with its next part;
    // otherwise it ends in the separator, as in "12 pages · ".
    if (text.pageCount <= 0)
        return {};
    const QLocale french(QLocale::French, QLocale::France);
    const bool chapters = text.format == DocumentText::Format::Epub;
    const QString unit = chapters ? QStringLiteral("chapitre") : QStringLiteral("page");
    return french.toString(text.pageCount) + QLatin1Char(' ') + unit + (text.pageCount > 1 ? QStringLiteral("s") : QString())
           + QStringLiteral(" · ");
}

} // namespace

namespace DocumentPrompt {

QString whole(const QString &fileName, const DocumentText &text)
{
    const QLocale french(QLocale::French, QLocale::France);
    QString out = QStringLiteral("[Document : ") + fileName;
    if (text.pageCount > 0)
        out += QStringLiteral(", ") + french.toString(text.pageCount)
               + (text.format == DocumentText::Format::Epub ? QStringLiteral(" chapitres") : QStringLiteral(" pages"));
    out += QStringLiteral("]\n");
    const bool chapters = text.format == DocumentText::Format::Epub;
    int lastPage = 0;
    // Headings are already the first line of their section's text.
    for (const DocumentSection &section : text.sections) {
        // Sections of the same page share one marker: pages 1, 1, 2 give two markers. Since
        // `lastPage` starts at 0 and page 0 is excluded, a format without pages gets none.
        if (section.page > 0 && section.page != lastPage) {
            out += QStringLiteral("— ") + Passage{section.page, {}, {}}.place(chapters) + QStringLiteral(" —\n");
            lastPage = section.page;
        }
        out += section.text.trimmed() + QStringLiteral("\n\n");
    }
    return out + QStringLiteral("[Fin du document ") + fileName + QLatin1Char(']');
}

QString excerpts(const QString &title, const QList<PassageHit> &passages)
{
    QString out = QStringLiteral("[Extraits de ") + title + QStringLiteral(", choisis pour cette question]\n");
    for (const PassageHit &hit : passages) {
        const QString fileName = QFileInfo(hit.path).fileName();
        // A hit carries a path but no format, so the file's extension decides between chapter and
        // page wording.
        const bool chapters = fileName.endsWith(QLatin1String(".epub"), Qt::CaseInsensitive);
        const QString place = hit.passage.place(chapters);
        out += QStringLiteral("— ") + fileName + (place.isEmpty() ? QString() : QStringLiteral(", ") + place)
               + QStringLiteral(" —\n") + hit.passage.text.trimmed() + QStringLiteral("\n\n");
    }
    return out + QStringLiteral("[Fin des extraits]");
}

QString unreadable(const QString &fileName, const QString &problem)
{
    return QStringLiteral("[Document : ") + fileName + QStringLiteral(" — illisible : ") + problem + QLatin1Char(']');
}

QList<PassageHit> choose(const QList<PassageHit> &ranked, qsizetype characters)
{
    QList<PassageHit> chosen;
    qsizetype used = 0;
    for (const PassageHit &hit : ranked) {
        // Each passage also costs its place line.
        const qsizetype cost = hit.passage.text.size() + hit.path.size() / 4 + 24;
        // With a budget of 1500, a text of 1000 characters at a 40-character path costs 1000 + 10
        // + 24 = 1034. A next one of 600 would bring the sum to 1668 and is skipped, while one of
        // 400 then fits at 1468.
        if (used + cost > characters)
            continue; // a shorter one further down may still fit
        chosen << hit;
        used += cost;
    }
    // Rank has done its work once the passages are picked; within one file the order is that of
    // their ids.
    std::sort(chosen.begin(), chosen.end(), [](const PassageHit &a, const PassageHit &b) {
        return a.path != b.path ? a.path < b.path : a.id < b.id;
    });
    return chosen;
}

QList<ChatSource> sources(const QList<PassageHit> &passages)
{
    QList<ChatSource> list;
    for (const PassageHit &hit : passages)
        list << ChatSource{hit.path, hit.passage.page, hit.passage.heading};
    return list;
}

QString wholeSummary(const DocumentText &text, int tokens)
{
    const QLocale french(QLocale::French, QLocale::France);
    return pagesPrefix(text) + french.toString(tokens) + QStringLiteral(" jetons · lu en entier");
}

QString excerptsSummary(const DocumentText &text)
{
    return pagesPrefix(text) + QStringLiteral("lu par extraits");
}

QString withNote(const QString &summary, const DocumentText &text)
{
    return text.note.isEmpty() ? summary : summary + QStringLiteral(" · ") + text.note;
}

} // namespace DocumentPrompt
