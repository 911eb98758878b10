/*
 * Decides whether a path is a readable document and in which format, first by signature, then by
 * extension, then by looking for NUL bytes. fromContents() holds the whole decision and works on
 * bytes it is given; detect() feeds it the head of the file. fromName() touches no file, which
 * lets isDocument() settle names that have an extension without opening anything.
 */
#include "documents/DocumentFormat.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

using DocumentKind = DocumentText::Format;

// One row of the lookup table: suffixes are written in lower case without the dot, because the
// lookup lowers the name's suffix before comparing.
struct DocumentExtension
{
    const char *suffix;
    DocumentKind format;
};

// Source code, configuration and notes are read as plain text.
constexpr DocumentExtension documentExtensions[] = {
    {"pdf", DocumentKind::Pdf},
    {"docx", DocumentKind::Docx},
    {"odt", DocumentKind::Odt},
    {"epub", DocumentKind::Epub},
    {"html", DocumentKind::Html}, {"htm", DocumentKind::Html}, {"xhtml", DocumentKind::Html},
    {"md", DocumentKind::Markdown}, {"markdown", DocumentKind::Markdown},
    {"csv", DocumentKind::Csv}, {"tsv", DocumentKind::Csv},
    {"txt", DocumentKind::Text}, {"text", DocumentKind::Text}, {"log", DocumentKind::Text},
    {"rst", DocumentKind::Text}, {"org", DocumentKind::Text}, {"tex", DocumentKind::Text}, {"adoc", DocumentKind::Text},
    {"c", DocumentKind::Text}, {"h", DocumentKind::Text}, {"cc", DocumentKind::Text}, {"cpp", DocumentKind::Text},
    {"cxx", DocumentKind::Text}, {"hh", DocumentKind::Text}, {"hpp", DocumentKind::Text}, {"hxx", DocumentKind::Text},
    {"py", DocumentKind::Text}, {"js", DocumentKind::Text}, {"mjs", DocumentKind::Text}, {"ts", DocumentKind::Text},
    {"jsx", DocumentKind::Text}, {"tsx", DocumentKind::Text}, {"rs", DocumentKind::Text}, {"go", DocumentKind::Text},
    {"java", DocumentKind::Text}, {"kt", DocumentKind::Text}, {"cs", DocumentKind::Text}, {"swift", DocumentKind::Text},
    {"rb", DocumentKind::Text}, {"php", DocumentKind::Text}, {"pl", DocumentKind::Text}, {"lua", DocumentKind::Text},
    {"sh", DocumentKind::Text}, {"bash", DocumentKind::Text}, {"zsh", DocumentKind::Text}, {"fish", DocumentKind::Text},
    {"sql", DocumentKind::Text}, {"r", DocumentKind::Text}, {"m", DocumentKind::Text}, {"scala", DocumentKind::Text},
    {"css", DocumentKind::Text}, {"scss", DocumentKind::Text}, {"qml", DocumentKind::Text}, {"cmake", DocumentKind::Text},
    {"json", DocumentKind::Text}, {"jsonl", DocumentKind::Text}, {"xml", DocumentKind::Text}, {"yaml", DocumentKind::Text},
    {"yml", DocumentKind::Text}, {"toml", DocumentKind::Text}, {"ini", DocumentKind::Text}, {"cfg", DocumentKind::Text},
    {"conf", DocumentKind::Text}, {"properties", DocumentKind::Text}, {"env", DocumentKind::Text},
    {"srt", DocumentKind::Text}, {"vtt", DocumentKind::Text}, {"bib", DocumentKind::Text},
};

// Linear search for an exact match; an unlisted suffix gives no value rather than falling back to
// text.
std::optional<DocumentKind> documentFormatOfSuffix(const QString &suffix)
{
    const QByteArray lower = suffix.toLower().toLatin1();
    for (const DocumentExtension &known : documentExtensions) {
        if (lower == known.suffix)
            return known.format;
    }
    return std::nullopt;
}

// "Makefile", "README", ".bashrc": no extension as QFileInfo sees one.
bool documentNameHasNoExtension(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // No dot gives -1 and a leading dot gives 0, so "Makefile" and ".bashrc" both count as having
    // no extension, while "a.txt" gives 1.
    return dot <= 0;
}

// Any failure gives an empty array, which leaves fromContents() with the name alone. The regular
// file test comes before opening, since opening a FIFO could block.
QByteArray documentReadHead(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(DocumentFormat::headBytes);
}

} // namespace

std::optional<DocumentText::Format> DocumentFormat::fromName(const QString &path)
{
    // Because of this test ".env" is judged by its contents, although "env" is in the table.
    if (documentNameHasNoExtension(path))
        return std::nullopt;
    return documentFormatOfSuffix(QFileInfo(path).suffix());
}

std::optional<DocumentText::Format> DocumentFormat::fromContents(const QString &path, QByteArrayView head)
{
    // The signature wins over the name: "report.txt" starting with these bytes is read as a PDF.
    if (head.startsWith("%PDF-"))
        return DocumentKind::Pdf;
    if (const std::optional<DocumentKind> named = fromName(path))
        return named;
    // An unknown extension such as "photo.png" is refused here even if its bytes look like text;
    // an empty or unreadable file without extension is refused too.
    if (!documentNameHasNoExtension(path) || head.isEmpty())
        return std::nullopt;
    // Limits the test to headBytes even when the caller passes a longer view.
    if (head.first(std::min(head.size(), headBytes)).contains('\0'))
        return std::nullopt;
    return DocumentKind::Text;
}

std::optional<DocumentText::Format> DocumentFormat::detect(const QString &path)
{
    return fromContents(path, documentReadHead(path));
}

bool DocumentFormat::isDocument(const QString &path)
{
    if (fromName(path))
        return true;
    // The left side is tested first, so a name with an unknown extension is refused without
    // opening the file.
    return documentNameHasNoExtension(path) && detect(path).has_value();
}
