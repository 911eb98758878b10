// Every in-process reader of documents (PDF, DOCX, ODT, EPUB, HTML, text) on the same bytes,
// written to a file as a user's document would be. Whatever the bytes, a reader returns within
// its limits: no more characters than allowed, a problem or some text, and a record that
// survives the reader's answer line unchanged.
#include "documents/DocumentExtraction.h"
#include "documents/TextDecoding.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("document"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(bytes);
    }

    DocumentReader::Limits limits;
    limits.maxCharacters = 4096;
    limits.maxPages = 8;
    limits.maxEntryBytes = 1024 * 1024;
    limits.maxInflatedBytes = 2 * 1024 * 1024;
    limits.maxEntries = 64;
    limits.deadline = std::chrono::seconds(5);

    for (const DocumentText::Format format :
         {DocumentText::Format::Pdf, DocumentText::Format::Docx, DocumentText::Format::Odt, DocumentText::Format::Epub,
          DocumentText::Format::Html, DocumentText::Format::Markdown, DocumentText::Format::Text}) {
        const DocumentText text = DocumentExtraction::extractAs(path, format, limits);
        if (text.format != format || text.characters() > limits.maxCharacters)
            std::abort();
        if (!text.problem && text.sections.isEmpty())
            std::abort();
        const QByteArray line = QJsonDocument(text.toJson()).toJson(QJsonDocument::Compact);
        const std::optional<DocumentText> again = DocumentText::fromJson(QJsonDocument::fromJson(line).object());
        if (!again || *again != text)
            std::abort();
    }

    const TextDecoding::Decoded decoded = TextDecoding::decode(bytes);
    for (const QChar c : decoded.text) {
        if ((c.unicode() < 0x20 && c != QLatin1Char('\n') && c != QLatin1Char('\t')) || c == QLatin1Char('\r'))
            std::abort();
    }
    return 0;
}
