// Plain text, Markdown, CSV and HTML files.
#include "documents/DocumentExtraction.h"
#include "documents/HtmlText.h"
#include "documents/SectionWriter.h"
#include "documents/TextDecoding.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

// UTF-8 takes at most three bytes per character kept (four per surrogate pair).
qint64 textBytesFor(const DocumentReader::Limits &limits)
{
    // The floor matters for small caps: 1000 characters would give 3004 bytes, so 4096 are read;
    // 100000 characters give 300004.
    return std::max<qint64>(4096, limits.maxCharacters * 3 + 4);
}

QString textCutNote(bool cut)
{
    return cut ? QStringLiteral("Seul le début de ce fichier a été lu.") : QString();
}

// Paragraphs are separated by blank lines; CSV rows are kept as lines of one paragraph each
// block, so a table stays a table.
void writePlainParagraphs(const QString &text, SectionWriter &writer)
{
    QString paragraph;
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        if (writer.full())
            return;
        if (line.trimmed().isEmpty()) {
            // Several blank lines in a row pass an empty paragraph here, which addParagraph
            // ignores.
            writer.addParagraph(paragraph);
            paragraph.clear();
            continue;
        }
        if (!paragraph.isEmpty())
            paragraph += QLatin1Char('\n');
        paragraph += line;
    }
    // The last paragraph has no blank line after it to flush it. The early return above loses
    // nothing more, as a full writer refuses text anyway.
    writer.addParagraph(paragraph);
}

// "# Title", "## Sub-title #" and a line underlined with "===" or "---" start a section; "#"
// inside a fenced code block does not.
void writeMarkdown(const QString &text, SectionWriter &writer)
{
    // The lazy capture leaves out closing marks: "## Sub-title #" gives "Sub-title". "#tag" does
    // not match, because a space or tab must follow the marks.
    static const QRegularExpression heading(QStringLiteral("^ {0,3}(#{1,6})[ \\t]+(.*?)(?:[ \\t]+#+)?[ \\t]*$"));
    static const QRegularExpression underline(QStringLiteral("^ {0,3}(=+|-+)[ \\t]*$"));
    QString paragraph;
    bool inFence = false;
    QString fence;
    for (QStringView lineView : QStringView(text).split(QLatin1Char('\n'))) {
        if (writer.full())
            return;
        const QString line = lineView.toString();
        const QString trimmed = line.trimmed();
        // Only the marker that opened a block closes it, so "~~~" inside a "```" block is plain
        // content. Fence lines fall through to the end of the loop and are kept as text. A fence
        // left open runs to the end of the document, with no headings found in it.
        if (trimmed.startsWith(QLatin1String("```")) || trimmed.startsWith(QLatin1String("~~~"))) {
            const QString marker = trimmed.left(3);
            if (!inFence) {
                inFence = true;
                fence = marker;
            } else if (marker == fence) {
                inFence = false;
            }
        } else if (!inFence) {
            if (const QRegularExpressionMatch match = heading.match(line); match.hasMatch()) {
                // Flushed before the new section starts, or this text would land under the wrong
                // heading.
                writer.addParagraph(paragraph);
                paragraph.clear();
                writer.startSection(0, match.captured(2));
                // The heading line is also written as text, marks included. That keeps the section
                // from being empty, so a heading right below another opens its own section instead
                // of taking this one over.
                writer.addParagraph(line.trimmed());
                continue;
            }
            // Only a paragraph of exactly one line can be a title. After "a" and "b" on two lines,
            // "---" is ordinary text, as it is after a blank line. The paragraph is not flushed
            // first here, since it is the title itself.
            if (!paragraph.isEmpty() && !paragraph.contains(QLatin1Char('\n')) && underline.match(line).hasMatch()) {
                writer.startSection(0, paragraph.trimmed());
                writer.addParagraph(paragraph + QLatin1Char('\n') + line);
                paragraph.clear();
                continue;
            }
            if (trimmed.isEmpty()) {
                writer.addParagraph(paragraph);
                paragraph.clear();
                continue;
            }
        }
        if (!paragraph.isEmpty())
            paragraph += QLatin1Char('\n');
        paragraph += line;
    }
    writer.addParagraph(paragraph);
}

} // namespace

DocumentText DocumentExtraction::readText(const QString &path, DocumentText::Format format,
                                          const DocumentReader::Limits &limits)
{
    const FileBytes file = readBytes(path, textBytesFor(limits));
    if (file.problem)
        return DocumentText::failed(format, *file.problem);
    const TextDecoding::Decoded decoded = TextDecoding::decode(file.bytes);

    SectionWriter writer(limits.maxCharacters);
    if (format == DocumentText::Format::Markdown)
        writeMarkdown(decoded.text, writer);
    else
        writePlainParagraphs(decoded.text, writer);

    DocumentText text;
    text.format = format;
    // Only one of the two length notes is passed on: when the character cap was reached, its note
    // replaces the one about the file being cut.
    text.note = joinedNotes(decoded.note, writer.full() ? writer.capNote() : textCutNote(file.cut));
    text.sections = writer.takeSections();
    // A file of blank lines opens no section, so it is reported as empty too.
    if (text.sections.isEmpty())
        text.problem = QStringLiteral("Ce fichier est vide.");
    return text;
}

DocumentText DocumentExtraction::readHtml(const QString &path, const DocumentReader::Limits &limits)
{
    const FileBytes file = readBytes(path, textBytesFor(limits));
    if (file.problem)
        return DocumentText::failed(DocumentText::Format::Html, *file.problem);
    const TextDecoding::Decoded decoded = TextDecoding::decode(file.bytes);
    // An absent value is a refusal, told apart from a list without blocks; it returns before a
    // writer exists, so no partial text comes with it.
    const std::optional<QList<HtmlText::Block>> blocks = HtmlText::blocks(decoded.text);
    if (!blocks)
        return DocumentText::failed(DocumentText::Format::Html,
                                    QStringLiteral("Cette page est trop imbriquée pour être lue : elle est peut-être piégée."));
    SectionWriter writer(limits.maxCharacters);
    HtmlText::write(*blocks, 0, writer);

    DocumentText text;
    text.format = DocumentText::Format::Html;
    text.note = joinedNotes(decoded.note, writer.full() ? writer.capNote() : textCutNote(file.cut));
    text.sections = writer.takeSections();
    if (text.sections.isEmpty())
        text.problem = QStringLiteral("Cette page ne contient pas de texte.");
    return text;
}
