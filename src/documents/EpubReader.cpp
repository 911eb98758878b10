// EPUB: META-INF/container.xml names the package (OPF), whose spine gives the chapters' order;
// each chapter is an XHTML file read as HTML, one section per chapter.
#include "documents/DocumentExtraction.h"
#include "documents/HtmlText.h"
#include "documents/SectionWriter.h"
#include "documents/TextDecoding.h"
#include "documents/ZipEntries.h"

#include <QDir>
#include <QHash>
#include <QUrl>
#include <QXmlStreamReader>

namespace {

// This is the filter handed to ZipEntries::read. The container, the package and the chapters are
// all looked up among the entries it lets through. Case is ignored, so "CHAPTER1.XHTML" passes and
// "cover.jpg" does not.
bool epubEntryWanted(const QString &name)
{
    static const QStringList endings{QStringLiteral(".xml"), QStringLiteral(".opf"), QStringLiteral(".xhtml"),
                                     QStringLiteral(".html"), QStringLiteral(".htm")};
    for (const QString &ending : endings) {
        if (name.endsWith(ending, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QString epubPackagePath(const QByteArray &container)
{
    // The first rootfile with a non-empty full-path wins, even when the container lists several.
    // atEnd() also turns true on a parse error, so an empty container, or one that breaks off
    // before that element, gives an empty path, which readEpub reports as a broken book.
    QXmlStreamReader xml(container);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("rootfile")) {
            const QString path = xml.attributes().value(QLatin1String("full-path")).toString();
            if (!path.isEmpty())
                return path;
        }
    }
    return {};
}

// The chapters' paths inside the archive, in reading order.
QStringList epubSpine(const QByteArray &package, const QString &packagePath)
{
    // Manifest ids and spine references are gathered separately and joined after the loop, so a
    // package may declare them in either order. When an id appears twice, the later href replaces
    // the earlier one.
    QHash<QString, QString> manifest;
    QStringList order;
    QXmlStreamReader xml(package);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attributes = xml.attributes();
        if (xml.name() == QLatin1String("item"))
            manifest.insert(attributes.value(QLatin1String("id")).toString(), attributes.value(QLatin1String("href")).toString());
        else if (xml.name() == QLatin1String("itemref"))
            order.append(attributes.value(QLatin1String("idref")).toString());
    }
    const QString folder = QFileInfo(packagePath).path();
    QStringList chapters;
    for (const QString &id : order) {
        const QString href = manifest.value(id);
        if (href.isEmpty())
            continue;
        // The href is a URL relative to the package: "Text/ch%201.xhtml#start".
        QString relative = QUrl::fromPercentEncoding(href.section(QLatin1Char('#'), 0, 0).toUtf8());
        // The fragment is cut before percent-decoding, so an encoded "%23" in a file name
        // survives. With the package at "OEBPS/content.opf", the example becomes "OEBPS/Text/ch
        // 1.xhtml"; a package at the archive's root has the folder "." and needs no prefix.
        // cleanPath resolves "../", since the result must equal an entry's name exactly.
        const QString joined = folder == QLatin1String(".") ? relative : folder + QLatin1Char('/') + relative;
        chapters.append(QDir::cleanPath(joined));
    }
    return chapters;
}

} // namespace

DocumentText DocumentExtraction::readEpub(const QString &path, const DocumentReader::Limits &limits)
{
    const Budget budget(limits.deadline);
    const ZipEntries::Contents zip = ZipEntries::read(
        path, epubEntryWanted, ZipEntries::Caps{limits.maxEntryBytes, limits.maxInflatedBytes, limits.maxEntries});
    if (zip.problem)
        return DocumentText::failed(DocumentText::Format::Epub, *zip.problem);
    const QString broken = QStringLiteral("Ce livre numérique est illisible ou abîmé.");
    const QString packagePath = epubPackagePath(zip.entries.value(QStringLiteral("META-INF/container.xml")));
    if (packagePath.isEmpty() || !zip.entries.contains(packagePath))
        return DocumentText::failed(DocumentText::Format::Epub, broken);
    const QStringList chapters = epubSpine(zip.entries.value(packagePath), packagePath);
    if (chapters.isEmpty())
        return DocumentText::failed(DocumentText::Format::Epub, broken);

    DocumentText text;
    text.format = DocumentText::Format::Epub;
    text.pageCount = int(chapters.size());
    SectionWriter writer(limits.maxCharacters);
    int read = 0;
    bool tooDeep = false;
    for (int index = 0; index < chapters.size(); ++index) {
        // The budget is checked between chapters only: a chapter once begun is processed to its
        // end.
        if (budget.spent() || writer.full())
            break;
        // Counted before the lookup, so a missing or refused chapter still counts as passed.
        // `read` therefore stays below the chapter count only when the loop stopped early, which
        // the note at the end relies on.
        ++read;
        const auto entry = zip.entries.constFind(chapters.at(index));
        if (entry == zip.entries.constEnd())
            continue;
        const std::optional<QList<HtmlText::Block>> blocks = HtmlText::blocks(TextDecoding::decode(*entry).text);
        // No value means the nesting was refused, unlike an empty list. One such chapter does not
        // fail the book.
        if (!blocks) {
            tooDeep = true;
            continue;
        }
        // The number is the place in the spine, not a count of chapters found: if the second is
        // missing, the third is still 3.
        writer.startSection(index + 1, QString());
        for (const HtmlText::Block &block : *blocks) {
            if (block.headingLevel > 0 && !block.text.trimmed().isEmpty())
                writer.setHeadingIfNone(block.text);
            writer.addParagraph(block.text);
        }
    }
    text.sections = writer.takeSections();
    // Without any section the result is a failure, and `tooDeep` decides which reason the reader
    // is given.
    if (text.sections.isEmpty())
        return DocumentText::failed(DocumentText::Format::Epub,
                                    tooDeep ? QStringLiteral("Ce livre numérique est trop imbriqué pour être lu : il est peut-être piégé.")
                                            : QStringLiteral("Ce livre numérique ne contient pas de texte."));
    // The character cap takes precedence over the early stop, because a full writer also ends the
    // loop early and would otherwise be reported as running out of time.
    if (writer.full())
        text.note = writer.capNote();
    else if (read < chapters.size())
        text.note = stoppedAtNote(read, int(chapters.size()), QStringLiteral("au chapitre"));
    if (tooDeep)
        text.note = joinedNotes(text.note, QStringLiteral("Des chapitres trop imbriqués ont été laissés de côté."));
    return text;
}
