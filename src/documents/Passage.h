#pragma once

#include "documents/DocumentText.h"

#include <QList>
#include <QString>

// A piece of a document small enough to be chosen on its own and sent to the model: it never
// crosses a page or a heading, so it can be cited by either.
struct Passage
{
    int page = 0;
    QString heading;
    QString text;

    // "p. 4" ("chap. 4" in a book of chapters), or the heading in quotes, or empty: where the
    // passage lies, for its citation.
    QString place(bool chapters = false) const;

    friend bool operator==(const Passage &, const Passage &) = default;
};

namespace PassageSplitter {

// About 300 tokens of French: enough for a passage to make sense alone, small enough for
// several to fit beside the conversation.
inline constexpr int targetCharacters = 1200;

// The document cut along its structure: pages and headings first, then paragraphs packed up
// to `target` characters; a paragraph longer than that is cut at sentence ends, or at a
// space as a last resort. A table (CSV) repeats its header line at the top of every passage.
QList<Passage> split(const DocumentText &document, int target = targetCharacters);

} // namespace PassageSplitter
