// PDF with poppler: one section per page.
#include "documents/DocumentExtraction.h"
#include "documents/SectionWriter.h"
#include "documents/TextDecoding.h"

#include <poppler-qt6.h>

#include <QRectF>
#include <QRegularExpression>

namespace {

// Poppler lays a page's text out with spaces where the columns were: runs of them become one.
QString pdfPageText(const QString &raw)
{
    // Line feeds are outside the class, so line ends survive for addParagraph to split on; a lone
    // tab or no-break space stays as it is.
    static const QRegularExpression spaces(QStringLiteral("[ \\t\\x{00A0}]{2,}"));
    QString text = TextDecoding::cleaned(raw);
    text.replace(spaces, QStringLiteral(" "));
    return text;
}

// Poppler reports what it finds wrong in a file on the debug output; the problem returned is
// what counts.
void pdfQuietErrors(const QString &, const QVariant &)
{
}

} // namespace

DocumentText DocumentExtraction::readPdf(const QString &path, const DocumentReader::Limits &limits)
{
    const Budget budget(limits.deadline);
    Poppler::setDebugErrorFunction(pdfQuietErrors, QVariant());
    std::unique_ptr<Poppler::Document> document = Poppler::Document::load(path);
    if (!document)
        return DocumentText::failed(DocumentText::Format::Pdf, QStringLiteral("Ce PDF est illisible ou abîmé."));
    if (document->isLocked())
        return DocumentText::failed(DocumentText::Format::Pdf, QStringLiteral("Ce PDF est protégé par un mot de passe."));

    DocumentText text;
    text.format = DocumentText::Format::Pdf;
    const int pages = document->numPages();
    text.pageCount = std::max(0, pages);
    if (pages <= 0)
        return DocumentText::failed(DocumentText::Format::Pdf, QStringLiteral("Ce PDF est illisible ou abîmé."));

    SectionWriter writer(limits.maxCharacters);
    int read = 0;
    for (int index = 0; index < pages; ++index) {
        // Tested before the page is loaded, so read counts only pages attempted: with maxPages at
        // 200, a 500-page file stops with read at 200.
        if (read >= limits.maxPages || budget.spent() || writer.full())
            break;
        std::unique_ptr<Poppler::Page> page = document->page(index);
        // Counted before the null check: a page that cannot be loaded is skipped, yet must not
        // make read < pages look like an early stop.
        ++read;
        if (!page)
            continue;
        writer.startSection(index + 1, QString());
        writer.addParagraph(pdfPageText(page->text(QRectF())));
    }
    // With no text at all, read tells the two causes apart: below pages, the loop stopped early;
    // otherwise each page was gone through and gave nothing.
    if (!writer.hasText()) {
        text.sections.clear();
        text.problem = read < pages ? QStringLiteral("Ce PDF est trop long ou trop lent à lire.")
                                    : QStringLiteral("Ce PDF ne contient pas de texte (document numérisé)");
        return text;
    }
    text.sections = writer.takeSections();
    // takeSections leaves the full flag alone, so the cap can still be asked about here; its note
    // wins over the page note when both apply.
    if (writer.full())
        text.note = writer.capNote();
    else if (read < pages)
        text.note = stoppedAtNote(read, pages, QStringLiteral("à la page"));
    return text;
}
