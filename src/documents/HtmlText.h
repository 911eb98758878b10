#pragma once

#include <QList>
#include <QString>

#include <optional>

class SectionWriter;

// HTML to paragraphs with Qt's HTML reader (QTextDocument): it accepts the HTML people write,
// not only XHTML, decodes entities, leaves out <head>, <script> and <style>, and marks h1–h6.
// It needs QtGui but no display, which is why it runs in the reader process.
namespace HtmlText {

struct Block
{
    QString text;
    // 1 to 6 for h1–h6, 0 for other blocks.
    int headingLevel = 0;
};

// The blocks in reading order, or no value when the markup nests deeper than a document does
// (Qt's reader slows down with the square of the depth).
std::optional<QList<Block>> blocks(const QString &html);

// Deepest nesting of elements that hold others, as a quick scan of the tags estimates it.
int nestingDepth(const QString &html);

// Writes the blocks: each heading starts a section on `page` and is its first paragraph.
void write(const QList<Block> &blocks, int page, SectionWriter &writer);

inline constexpr int maxNesting = 2000;

} // namespace HtmlText
