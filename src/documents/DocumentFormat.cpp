#include "documents/DocumentFormat.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

using Format = DocumentText::Format;

struct DocumentExtension
{
    const char *suffix;
    Format format;
};

// Source code, configuration and notes are read as plain text.
constexpr DocumentExtension documentExtensions[] = {
    {"pdf", Format::Pdf},
    {"docx", Format::Docx},
    {"odt", Format::Odt},
    {"epub", Format::Epub},
    {"html", Format::Html}, {"htm", Format::Html}, {"xhtml", Format::Html},
    {"md", Format::Markdown}, {"markdown", Format::Markdown},
    {"csv", Format::Csv}, {"tsv", Format::Csv},
    {"txt", Format::Text}, {"text", Format::Text}, {"log", Format::Text},
    {"rst", Format::Text}, {"org", Format::Text}, {"tex", Format::Text}, {"adoc", Format::Text},
    {"c", Format::Text}, {"h", Format::Text}, {"cc", Format::Text}, {"cpp", Format::Text},
    {"cxx", Format::Text}, {"hh", Format::Text}, {"hpp", Format::Text}, {"hxx", Format::Text},
    {"py", Format::Text}, {"js", Format::Text}, {"mjs", Format::Text}, {"ts", Format::Text},
    {"jsx", Format::Text}, {"tsx", Format::Text}, {"rs", Format::Text}, {"go", Format::Text},
    {"java", Format::Text}, {"kt", Format::Text}, {"cs", Format::Text}, {"swift", Format::Text},
    {"rb", Format::Text}, {"php", Format::Text}, {"pl", Format::Text}, {"lua", Format::Text},
    {"sh", Format::Text}, {"bash", Format::Text}, {"zsh", Format::Text}, {"fish", Format::Text},
    {"sql", Format::Text}, {"r", Format::Text}, {"m", Format::Text}, {"scala", Format::Text},
    {"css", Format::Text}, {"scss", Format::Text}, {"qml", Format::Text}, {"cmake", Format::Text},
    {"json", Format::Text}, {"jsonl", Format::Text}, {"xml", Format::Text}, {"yaml", Format::Text},
    {"yml", Format::Text}, {"toml", Format::Text}, {"ini", Format::Text}, {"cfg", Format::Text},
    {"conf", Format::Text}, {"properties", Format::Text}, {"env", Format::Text},
    {"srt", Format::Text}, {"vtt", Format::Text}, {"bib", Format::Text},
};

std::optional<Format> documentFormatOfSuffix(const QString &suffix)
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
    return dot <= 0;
}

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
    if (documentNameHasNoExtension(path))
        return std::nullopt;
    return documentFormatOfSuffix(QFileInfo(path).suffix());
}

std::optional<DocumentText::Format> DocumentFormat::fromContents(const QString &path, QByteArrayView head)
{
    if (head.startsWith("%PDF-"))
        return Format::Pdf;
    if (const std::optional<Format> named = fromName(path))
        return named;
    if (!documentNameHasNoExtension(path) || head.isEmpty())
        return std::nullopt;
    if (head.first(std::min(head.size(), headBytes)).contains('\0'))
        return std::nullopt;
    return Format::Text;
}

std::optional<DocumentText::Format> DocumentFormat::detect(const QString &path)
{
    return fromContents(path, documentReadHead(path));
}

bool DocumentFormat::isDocument(const QString &path)
{
    if (fromName(path))
        return true;
    return documentNameHasNoExtension(path) && detect(path).has_value();
}
