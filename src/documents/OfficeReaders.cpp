// DOCX (word/document.xml) and ODT (content.xml), read with a streaming XML reader: the depth
// of the markup costs nothing, and Qt's cap on entity expansion stays in force.
#include "documents/DocumentExtraction.h"
#include "documents/SectionWriter.h"
#include "documents/TextDecoding.h"
#include "documents/ZipEntries.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

#include <vector>

namespace {

ZipEntries::Caps officeZipCaps(const DocumentReader::Limits &limits)
{
    return {limits.maxEntryBytes, limits.maxInflatedBytes, limits.maxEntries};
}

// A paragraph being read; paragraphs nest (a text box inside a paragraph), so they stack.
struct OfficeParagraph
{
    QString text;
    bool heading = false;
};

// Once the stack of paragraphs is read, it goes to the writer.
void officeFlush(const OfficeParagraph &paragraph, SectionWriter &writer)
{
    // The text is cleaned before the blank test, so the test sees what the writer will get. A
    // heading both opens a section and is written as its first paragraph; a blank one opens none.
    // The page is 0 because neither format's reader tracks pages.
    const QString text = TextDecoding::cleaned(paragraph.text);
    if (paragraph.heading && !text.trimmed().isEmpty())
        writer.startSection(0, text);
    writer.addParagraph(text);
}

QString officeXmlProblem(bool anyText)
{
    return anyText ? QStringLiteral("Ce document est abîmé : sa fin n'a pas pu être lue.")
                   : QStringLiteral("Ce document est illisible ou abîmé.");
}

// Word's heading styles, in the languages Word names them: "Heading1", "Titre2", "Title".
bool docxHeadingStyle(const QString &style)
{
    // The pattern is anchored at both ends: "Heading1" and "titre 2" match, "HeadingNote" does
    // not. "Überschrift1" is tested as "berschrift1", its first letter having been removed.
    static const QRegularExpression pattern(
        QStringLiteral("^(heading|titre|title|berschrift|encabezado|titolo|kop)\\s*\\d*$"),
        QRegularExpression::CaseInsensitiveOption);
    QString name = style;
    // "Überschrift1" keeps its tail whatever the capital's encoding.
    if (name.startsWith(QChar(0x00DC)) || name.startsWith(QChar(0x00FC)))
        name = name.mid(1);
    return pattern.match(name).hasMatch();
}

bool isWordNamespace(QStringView uri)
{
    // Only the end of the URI is compared, which covers both the Transitional and the Strict form
    // of the format. Testing the namespace rather than the prefix lets a document bind any prefix
    // to it.
    return uri.endsWith(QLatin1String("wordprocessingml/2006/main")) || uri.endsWith(QLatin1String("wordprocessingml/main"));
}

} // namespace

namespace {

// What an office document's XML gave: its sections, with a note when the XML broke off or the
// text was cut at the limit, or the problem when nothing was read.
DocumentText officeText(DocumentText::Format format, const QXmlStreamReader &xml, SectionWriter &writer)
{
    DocumentText text;
    text.format = format;
    // The readers' loops end alike on a parse error, at the end of the file and on a full writer;
    // this is where the three are told apart. After an error the sections already written are
    // kept, but paragraphs still open are lost, since only an end tag flushes them.
    if (xml.hasError() && !writer.full())
        text.note = officeXmlProblem(writer.hasText());
    else if (writer.full())
        text.note = writer.capNote();
    text.sections = writer.takeSections();
    // With no section to show, a note would have nothing to qualify, so it is cleared and the
    // reason becomes the problem instead.
    if (text.sections.isEmpty()) {
        text.note.clear();
        text.problem = xml.hasError() ? officeXmlProblem(false) : QStringLiteral("Ce document ne contient pas de texte.");
    }
    return text;
}

} // namespace

DocumentText DocumentExtraction::readDocx(const QString &path, const DocumentReader::Limits &limits)
{
    const QString documentName = QStringLiteral("word/document.xml");
    const ZipEntries::Contents zip =
        ZipEntries::read(path, [&](const QString &name) { return name == documentName; }, officeZipCaps(limits));
    if (zip.problem)
        return DocumentText::failed(DocumentText::Format::Docx, *zip.problem);
    if (!zip.entries.contains(documentName))
        return DocumentText::failed(DocumentText::Format::Docx, QStringLiteral("Ce document Word est illisible ou abîmé."));

    SectionWriter writer(limits.maxCharacters);
    QXmlStreamReader xml(zip.entries.value(documentName));
    // The innermost open paragraph is at the back and receives the text. A text box's paragraph
    // ends first, so it is written before the paragraph around it: "A", a box holding "B", then
    // "C" gives "B", then "AC".
    std::vector<OfficeParagraph> open;
    // Characters count only inside a "t" element. This leaves out the indentation between
    // elements, and also field instructions and deleted text, which Word stores under other names.
    int inText = 0;
    while (!xml.atEnd() && !writer.full()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement && isWordNamespace(xml.namespaceUri())) {
            const QStringView name = xml.name();
            if (name == QLatin1String("p")) {
                open.push_back({});
            } else if (open.empty()) {
                // Outside a paragraph there is nothing to append to, and open.back() on an empty
                // stack would be undefined, so the branches below rely on this test.
                continue;
            } else if (name == QLatin1String("t")) {
                ++inText;
            } else if (name == QLatin1String("tab")) {
                open.back().text += QLatin1Char('\t');
            } else if (name == QLatin1String("br") || name == QLatin1String("cr")) {
                open.back().text += QLatin1Char('\n');
            } else if (name == QLatin1String("pStyle")) {
                for (const QXmlStreamAttribute &attribute : xml.attributes()) {
                    if (attribute.name() == QLatin1String("val") && docxHeadingStyle(attribute.value().toString()))
                        open.back().heading = true;
                }
            } else if (name == QLatin1String("outlineLvl")) {
                open.back().heading = true;
            }
        } else if (token == QXmlStreamReader::EndElement && isWordNamespace(xml.namespaceUri())) {
            const QStringView name = xml.name();
            if (name == QLatin1String("t")) {
                // A "t" outside any paragraph is not counted at its start, yet its end arrives
                // here. Without the floor the counter would fall to -1 and the next real text
                // would be dropped.
                inText = std::max(0, inText - 1);
            } else if (name == QLatin1String("p") && !open.empty()) {
                officeFlush(open.back(), writer);
                open.pop_back();
            }
        } else if (token == QXmlStreamReader::Characters && inText > 0 && !open.empty()
                   && open.back().text.size() <= limits.maxCharacters) {
            // The writer sees a paragraph only when it closes, so writer.full() cannot stop a huge
            // one while it grows. The size test bounds it to the limit plus one last run of
            // characters.
            open.back().text += xml.text();
        }
    }
    return officeText(DocumentText::Format::Docx, xml, writer);
}

DocumentText DocumentExtraction::readOdt(const QString &path, const DocumentReader::Limits &limits)
{
    const QString contentName = QStringLiteral("content.xml");
    const ZipEntries::Contents zip =
        ZipEntries::read(path, [&](const QString &name) { return name == contentName; }, officeZipCaps(limits));
    if (zip.problem)
        return DocumentText::failed(DocumentText::Format::Odt, *zip.problem);
    if (!zip.entries.contains(contentName))
        return DocumentText::failed(DocumentText::Format::Odt, QStringLiteral("Ce document OpenDocument est illisible ou abîmé."));

    const QLatin1String textNamespace("urn:oasis:names:tc:opendocument:xmlns:text:1.0");
    const QLatin1String officeNamespace("urn:oasis:names:tc:opendocument:xmlns:office:1.0");
    SectionWriter writer(limits.maxCharacters);
    QXmlStreamReader xml(zip.entries.value(contentName));
    std::vector<OfficeParagraph> open;
    // Styles and other declarations come before the body in content.xml; nothing is collected
    // until the body opens.
    bool inBody = false;
    while (!xml.atEnd() && !writer.full()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const QStringView name = xml.name();
            const QStringView uri = xml.namespaceUri();
            if (uri == officeNamespace && name == QLatin1String("body")) {
                inBody = true;
            } else if (!inBody) {
                continue;
            } else if (uri == officeNamespace && name == QLatin1String("annotation")) {
                // A comment holds paragraphs of its own. Skipping reads through to its end tag, so
                // they neither join the text nor reach the end-tag branch below without having
                // been pushed.
                xml.skipCurrentElement();
            } else if (uri != textNamespace) {
                continue;
            } else if (name == QLatin1String("tracked-changes") || name == QLatin1String("sequence-decls")) {
                // Deleted text of tracked changes is not the document's text.
                xml.skipCurrentElement();
            } else if (name == QLatin1String("p") || name == QLatin1String("h")) {
                // Headings have their own element here, so no style name needs examining.
                open.push_back({QString(), name == QLatin1String("h")});
            } else if (open.empty()) {
                continue;
            } else if (name == QLatin1String("s")) {
                // A run of spaces is stored as one element with a count. A missing or unreadable
                // count converts to 0 and becomes one space, 3 gives three, and a huge value stops
                // at 1000, so a tiny file cannot demand a giant string.
                const int count = xml.attributes().value(textNamespace, QLatin1String("c")).toInt();
                open.back().text += QString(std::clamp(count, 1, 1000), QLatin1Char(' '));
            } else if (name == QLatin1String("tab")) {
                open.back().text += QLatin1Char('\t');
            } else if (name == QLatin1String("line-break")) {
                open.back().text += QLatin1Char('\n');
            }
        } else if (token == QXmlStreamReader::EndElement) {
            if (xml.namespaceUri() == textNamespace && (xml.name() == QLatin1String("p") || xml.name() == QLatin1String("h"))
                && !open.empty()) {
                // Start and end tags pair up in well-formed XML, so the paragraph closing is the
                // one at the back.
                officeFlush(open.back(), writer);
                open.pop_back();
            } else if (xml.namespaceUri() == officeNamespace && xml.name() == QLatin1String("body")) {
                inBody = false;
            }
        } else if (token == QXmlStreamReader::Characters && !open.empty()
                   && open.back().text.size() <= limits.maxCharacters) {
            // No counterpart of `inText` is needed: text sits directly in the paragraph or in
            // spans within it, and whitespace between paragraphs finds the stack empty. The size
            // test bounds a single paragraph as in readDocx.
            open.back().text += xml.text();
        }
    }
    return officeText(DocumentText::Format::Odt, xml, writer);
}
