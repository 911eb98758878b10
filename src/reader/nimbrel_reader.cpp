// nimbrel-reader: reads one document and prints its text (DocumentText as one line of JSON)
// on standard output. Nimbrel starts it per document (documents/DocumentReader.h) so that a
// hostile or broken file can only take this process down, within the limits it sets itself.
//
//   nimbrel-reader [--max-characters N] [--max-pages N] [--deadline-ms N] [--memory-bytes N]
//                  [--max-entry-bytes N] [--max-inflated-bytes N] [--max-entries N] -- <path>
#include "documents/DocumentExtraction.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QStringList>

#include <cstdio>

#include <sys/resource.h>

// AddressSanitizer reserves terabytes of address space: a limit on it would stop the reader
// before it starts.
#if defined(__SANITIZE_ADDRESS__)
#define NIMBREL_READER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMBREL_READER_SANITIZED 1
#endif
#endif

namespace {

bool readerNumber(const QStringList &arguments, qsizetype &at, qint64 &out)
{
    if (at + 1 >= arguments.size())
        return false;
    bool ok = false;
    const qint64 value = arguments.at(++at).toLongLong(&ok);
    if (!ok || value < 0)
        return false;
    out = value;
    return true;
}

void readerLimit(int resource, rlim_t value)
{
    const rlimit limit{value, value};
    ::setrlimit(resource, &limit);
}

} // namespace

int main(int argc, char *argv[])
{
    // Without a window system: QTextDocument and poppler need QtGui's classes, not a display.
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();

    DocumentReader::Limits limits;
    QString path;
    for (qsizetype at = 1; at < arguments.size(); ++at) {
        const QString &argument = arguments.at(at);
        qint64 value = 0;
        bool ok = true;
        if (argument == QLatin1String("--")) {
            if (at + 1 < arguments.size())
                path = arguments.at(at + 1);
            break;
        } else if (argument == QLatin1String("--max-characters")) {
            ok = readerNumber(arguments, at, value);
            limits.maxCharacters = value;
        } else if (argument == QLatin1String("--max-pages")) {
            ok = readerNumber(arguments, at, value);
            limits.maxPages = int(std::min<qint64>(value, 1'000'000'000));
        } else if (argument == QLatin1String("--deadline-ms")) {
            ok = readerNumber(arguments, at, value);
            limits.deadline = std::chrono::milliseconds(value);
        } else if (argument == QLatin1String("--memory-bytes")) {
            ok = readerNumber(arguments, at, value);
            limits.memoryBytes = value;
        } else if (argument == QLatin1String("--max-entry-bytes")) {
            ok = readerNumber(arguments, at, value);
            limits.maxEntryBytes = value;
        } else if (argument == QLatin1String("--max-inflated-bytes")) {
            ok = readerNumber(arguments, at, value);
            limits.maxInflatedBytes = value;
        } else if (argument == QLatin1String("--max-entries")) {
            ok = readerNumber(arguments, at, value);
            limits.maxEntries = int(std::min<qint64>(value, 1'000'000'000));
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "nimbrel-reader: bad argument %s\n", qPrintable(argument));
            return 2;
        }
    }
    if (path.isEmpty()) {
        std::fprintf(stderr, "usage: nimbrel-reader [limits] -- <path>\n");
        return 2;
    }

    // No core file of a document that crashed the reader; memory and processor time capped
    // (the parent's deadline is the wall-clock one).
    readerLimit(RLIMIT_CORE, 0);
#if !defined(NIMBREL_READER_SANITIZED)
    if (limits.memoryBytes > 0)
        readerLimit(RLIMIT_AS, rlim_t(limits.memoryBytes));
#endif
    const qint64 cpuSeconds = std::chrono::ceil<std::chrono::seconds>(limits.deadline).count() + 1;
    readerLimit(RLIMIT_CPU, rlim_t(cpuSeconds));

    const DocumentText text = DocumentExtraction::extract(path, limits);
    QByteArray line = QJsonDocument(text.toJson()).toJson(QJsonDocument::Compact);
    line += '\n';
    if (std::fwrite(line.constData(), 1, size_t(line.size()), stdout) != size_t(line.size()) || std::fflush(stdout) != 0)
        return 1;
    return 0;
}
