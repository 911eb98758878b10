/*
 * Turns HTML into a flat list of text blocks with heading levels, and can pass such a list on to a
 * SectionWriter. The markup is first scanned as plain text for its nesting depth, and only markup
 * within the limit reaches Qt's parser. The parser runs in a document subclass that answers every
 * resource request with nothing.
 */
#include "documents/HtmlText.h"

#include "documents/SectionWriter.h"

#include <QTextBlock>
#include <QTextDocument>

namespace {

// Elements that hold nothing or that the next sibling closes: they add no depth.
bool htmlTagAddsNoDepth(QStringView name)
{
    static const QStringList names{
        QStringLiteral("area"), QStringLiteral("base"), QStringLiteral("br"), QStringLiteral("col"),
        QStringLiteral("embed"), QStringLiteral("hr"), QStringLiteral("img"), QStringLiteral("input"),
        QStringLiteral("link"), QStringLiteral("meta"), QStringLiteral("source"), QStringLiteral("track"),
        QStringLiteral("wbr"), QStringLiteral("p"), QStringLiteral("li"), QStringLiteral("td"),
        QStringLiteral("th"), QStringLiteral("tr"), QStringLiteral("dt"), QStringLiteral("dd"),
        QStringLiteral("option"),
    };
    for (const QString &known : names) {
        if (name.compare(known, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Never loads what the page names (<link rel="stylesheet">, <img>): a file could point at
// /dev/zero or a FIFO, and nothing outside the document is read.
class HtmlTextDocument : public QTextDocument
{
protected:
    QVariant loadResource(int, const QUrl &) override { return {}; }
};

} // namespace

int HtmlText::nestingDepth(const QString &html)
{
    int depth = 0;
    int deepest = 0;
    const qsizetype size = html.size();
    qsizetype at = 0;
    // Each pass moves `at` forward, past the tag or at least past the "<", so the scan ends on any
    // input. "<div><b>x</b></div>" gives 2, while "<div><p>x</p></div>" gives 1.
    while ((at = html.indexOf(QLatin1Char('<'), at)) >= 0) {
        qsizetype nameStart = at + 1;
        const bool closing = nameStart < size && html.at(nameStart) == QLatin1Char('/');
        if (closing)
            ++nameStart;
        qsizetype nameEnd = nameStart;
        while (nameEnd < size && (html.at(nameEnd).isLetterOrNumber() || html.at(nameEnd) == QLatin1Char(':')
                                  || html.at(nameEnd) == QLatin1Char('-')))
            ++nameEnd;
        const qsizetype tagEnd = html.indexOf(QLatin1Char('>'), nameEnd);
        // A "<" with no name after it, as in "a < b" or "<!--", or with no ">" to end it, is not
        // counted as a tag.
        if (nameEnd == nameStart || tagEnd < 0) {
            at = nameStart;
            continue;
        }
        QStringView name = QStringView(html).sliced(nameStart, nameEnd - nameStart);
        // A namespace prefix is dropped, so "xhtml:br" is recognised as "br".
        const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
        if (colon >= 0)
            name = name.sliced(colon + 1);
        const bool selfClosing = html.at(tagEnd - 1) == QLatin1Char('/');
        if (!htmlTagAddsNoDepth(name) && !selfClosing) {
            // The floor at zero keeps stray closing tags from hiding later depth: "</b></b><i>"
            // still reaches 1.
            depth = closing ? std::max(0, depth - 1) : depth + 1;
            deepest = std::max(deepest, depth);
        }
        at = tagEnd + 1;
    }
    return deepest;
}

std::optional<QList<HtmlText::Block>> HtmlText::blocks(const QString &html)
{
    // This must come before setHtml, where the cost of deep nesting is paid. A depth of exactly
    // maxNesting is accepted.
    if (nestingDepth(html) > maxNesting)
        return std::nullopt;
    HtmlTextDocument document;
    document.setHtml(html);
    QList<Block> found;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QString text = block.text();
        // <br> inside a block, and images, which have no text.
        text.replace(QChar::LineSeparator, QLatin1Char('\n'));
        text.remove(QChar::ObjectReplacementCharacter);
        found.append(Block{std::move(text), block.blockFormat().headingLevel()});
    }
    return found;
}

void HtmlText::write(const QList<Block> &blocks, int page, SectionWriter &writer)
{
    for (const Block &block : blocks) {
        if (writer.full())
            return;
        // A blank heading starts no section, but its text is still passed on as a paragraph.
        if (block.headingLevel > 0 && !block.text.trimmed().isEmpty())
            writer.startSection(page, block.text);
        writer.addParagraph(block.text);
    }
}
