/*
 * Turns a path into a DocumentText by checking the file, choosing a format and handing over to the
 * reader for that format. extract() decides the format from name and contents, then goes through
 * extractAs(), which callers can also enter directly with a format of their own. Failures travel
 * as values: a French sentence for the user is put in the result. readBytes() and the two note
 * helpers are shared building blocks and hold no state.
 */
#include "documents/DocumentExtraction.h"

#include "documents/DocumentFormat.h"
#include "documents/SectionWriter.h"

#include <QFile>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Maps an errno value to a sentence for the user, so callers must pass errno before another call
// can overwrite it.
QString documentOpenProblem(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return QStringLiteral("Ce fichier est introuvable.");
    case EACCES:
    case EPERM:
        return QStringLiteral("Nimbrel n'a pas le droit de lire ce fichier.");
    case EIO:
        return QStringLiteral("Ce fichier ne peut pas être lu : erreur du disque.");
    default:
        return QStringLiteral("Ce fichier ne peut pas être lu.");
    }
}

// Only regular files: a FIFO or a device would block or never end.
std::optional<QString> documentFileProblem(const QString &path)
{
    struct stat info {};
    // stat follows symbolic links, so a link is judged by its target and a dangling one is
    // reported as not found.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return documentOpenProblem(errno);
    if (S_ISDIR(info.st_mode))
        return QStringLiteral("C'est un dossier, pas un fichier.");
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("Ce n'est pas un fichier ordinaire : il n'est pas lu.");
    if (::access(QFile::encodeName(path).constData(), R_OK) != 0)
        return documentOpenProblem(errno);
    return std::nullopt;
}

} // namespace

DocumentText DocumentExtraction::extract(const QString &path, const DocumentReader::Limits &limits)
{
    // The guess only labels failed results; the format actually read comes from detect() below.
    const DocumentText::Format guess = DocumentFormat::fromName(path).value_or(DocumentText::Format::Text);
    // Checked before detection because detect() can still name a format for a missing "a.pdf" from
    // its extension alone, which would hide the real reason.
    if (const std::optional<QString> problem = documentFileProblem(path))
        return DocumentText::failed(guess, *problem);
    const std::optional<DocumentText::Format> format = DocumentFormat::detect(path);
    if (!format)
        return DocumentText::failed(guess, QStringLiteral("Ce type de fichier n'est pas pris en charge."));
    return extractAs(path, *format, limits);
}

DocumentText DocumentExtraction::extractAs(const QString &path, DocumentText::Format format,
                                           const DocumentReader::Limits &limits)
{
    // Repeated here because this function can be called without extract().
    if (const std::optional<QString> problem = documentFileProblem(path))
        return DocumentText::failed(format, *problem);
    switch (format) {
    case DocumentText::Format::Text:
    case DocumentText::Format::Markdown:
    case DocumentText::Format::Csv:
        return readText(path, format, limits);
    case DocumentText::Format::Html:
        return readHtml(path, limits);
    case DocumentText::Format::Pdf:
        return readPdf(path, limits);
    case DocumentText::Format::Docx:
        return readDocx(path, limits);
    case DocumentText::Format::Odt:
        return readOdt(path, limits);
    case DocumentText::Format::Epub:
        return readEpub(path, limits);
    }
    // Reached only when the value matches none of the cases above.
    return DocumentText::failed(format, QStringLiteral("Ce type de fichier n'est pas pris en charge."));
}

DocumentExtraction::FileBytes DocumentExtraction::readBytes(const QString &path, qint64 maxBytes)
{
    FileBytes result;
    if (const std::optional<QString> problem = documentFileProblem(path)) {
        result.problem = problem;
        return result;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.problem = documentOpenProblem(errno);
        return result;
    }
    result.bytes = file.read(maxBytes);
    if (file.error() != QFileDevice::NoError) {
        result.problem = QStringLiteral("Ce fichier ne peut pas être lu : erreur du disque.");
        return result;
    }
    // Tells a full read from a truncated one: with maxBytes at 100, a file of 100 bytes is not
    // cut, one of 101 is.
    result.cut = !file.atEnd();
    return result;
}

QString DocumentExtraction::stoppedAtNote(int done, int total, const QString &unit)
{
    return QStringLiteral("Lu jusqu'%1 %2 sur %3.")
        .arg(unit, DocumentNumbers::grouped(done), DocumentNumbers::grouped(total));
}

// An empty note adds no space, so the result never starts or ends with a separator of its own.
QString DocumentExtraction::joinedNotes(const QString &first, const QString &second)
{
    if (first.isEmpty())
        return second;
    if (second.isEmpty())
        return first;
    return first + QLatin1Char(' ') + second;
}
