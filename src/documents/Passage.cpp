/*
 * Cuts a document into passages that can be quoted alone, and words the place where each one lies.
 * split walks the sections in order, breaks a section into paragraphs or table rows, passes each
 * through cutParagraph, and packs the resulting pieces into a growing text. That text is closed
 * when the next piece would not fit and at the end of each section, which is why a passage has one
 * page and one heading.
 */
#include "documents/Passage.h"

// The page wins over the heading when both are set; page 0 means there is none. `chapters` changes
// only the prefix of the number.
QString Passage::place(bool chapters) const
{
    if (page > 0)
        return (chapters ? QStringLiteral("chap. ") : QStringLiteral("p. ")) + QString::number(page);
    if (!heading.isEmpty())
        return QStringLiteral("« ") + heading + QStringLiteral(" »");
    return {};
}

namespace {

// Pieces of at most `target` characters, cut after a sentence when one ends in the second
// half of the piece, else at the last space, else right at the limit.
QStringList cutParagraph(const QString &paragraph, int target)
{
    // `target` must be positive or the loop would not advance; split passes at least 80. With
    // 1200, a sentence end is looked for from index 1199 down to 600, and the last space counts
    // only beyond index 300, so that a piece is not left tiny.
    QStringList pieces;
    QStringView rest(paragraph);
    while (rest.size() > target) {
        const QStringView window = rest.first(target);
        qsizetype cut = -1;
        for (qsizetype i = window.size() - 1; i >= target / 2; --i) {
            const QChar c = window[i];
            if ((c == QLatin1Char('.') || c == QLatin1Char('?') || c == QLatin1Char('!') || c == QLatin1Char('\n'))
                && i + 1 < rest.size() && rest[i + 1].isSpace()) {
                cut = i + 1;
                break;
            }
        }
        if (cut < 0) {
            const qsizetype space = window.lastIndexOf(QLatin1Char(' '));
            cut = space > target / 4 ? space + 1 : target;
        }
        pieces << rest.first(cut).trimmed().toString();
        rest = rest.sliced(cut);
    }
    if (!rest.trimmed().isEmpty())
        pieces << rest.trimmed().toString();
    return pieces;
}

} // namespace

namespace PassageSplitter {

QList<Passage> split(const DocumentText &document, int target)
{
    target = std::max(target, 80);
    QList<Passage> passages;
    QString tableHeader;
    // Half of `target` at most, so that a very wide header cannot fill a passage by itself.
    if (document.format == DocumentText::Format::Csv && !document.sections.isEmpty())
        tableHeader = document.sections.first().text.section(QLatin1Char('\n'), 0, 0).left(target / 2);

    for (const DocumentSection &section : document.sections) {
        // A table's rows are its paragraphs; elsewhere blank lines part paragraphs.
        const QStringList paragraphs = document.format == DocumentText::Format::Csv
                                           ? section.text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                           : section.text.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts);
        QString current;
        const auto close = [&] {
            if (!current.trimmed().isEmpty())
                passages << Passage{section.page, section.heading, current.trimmed()};
            current.clear();
        };
        const QString separator = document.format == DocumentText::Format::Csv ? QStringLiteral("\n")
                                                                                : QStringLiteral("\n\n");
        for (const QString &raw : paragraphs) {
            const QString paragraph = raw.trimmed();
            if (paragraph.isEmpty())
                continue;
            for (const QString &piece : cutParagraph(paragraph, target)) {
                // The separator counts too: with a target of 1200, 700 characters take a piece of
                // 498 (700 + 2 + 498), while one of 499 starts a new passage.
                if (!current.isEmpty() && current.size() + separator.size() + piece.size() > target)
                    close();
                // The header row is itself the first piece of a table, so it is compared to avoid
                // writing it twice.
                if (current.isEmpty() && !tableHeader.isEmpty() && piece != tableHeader)
                    current = tableHeader;
                current += (current.isEmpty() ? QString() : separator) + piece;
            }
        }
        close();
    }
    return passages;
}

} // namespace PassageSplitter
