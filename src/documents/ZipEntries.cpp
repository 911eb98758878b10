/*
 * Walks a zip archive from front to back and keeps in memory the regular files that the caller's
 * wanted function accepts. Each header is counted first, then filtered by type and name, and only
 * then is the entry inflated in chunks against the per-entry and overall limits. A problem does
 * not clear what was already gathered, so callers must look at it before relying on the entries.
 * The archive handle is owned by a smart pointer, which frees it on every return.
 */
#include "documents/ZipEntries.h"

#include "documents/SectionWriter.h"

#include <QFile>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace {

struct ZipArchiveCloser
{
    void operator()(archive *a) const { archive_read_free(a); }
};

QString zipMegabytes(qint64 bytes)
{
    // Decimal megabytes, rounded down but at least 1: 52428800 bytes give "52", and 500000 give
    // "1".
    return DocumentNumbers::grouped(std::max<qint64>(1, bytes / (1000 * 1000)));
}

QString zipTooLarge(qint64 cap)
{
    return QStringLiteral("Ce document est trop volumineux une fois décompressé (plus de %1 Mo) : il est peut-être piégé.")
        .arg(zipMegabytes(cap));
}

} // namespace

ZipEntries::Contents ZipEntries::read(const QString &path, const std::function<bool(const QString &)> &wanted,
                                      const Caps &caps)
{
    Contents contents;
    std::unique_ptr<archive, ZipArchiveCloser> zip(archive_read_new());
    archive_read_support_format_zip(zip.get());
    if (archive_read_open_filename(zip.get(), QFile::encodeName(path).constData(), 64 * 1024) != ARCHIVE_OK) {
        contents.problem = QStringLiteral("Ce document est illisible ou abîmé.");
        return contents;
    }
    qint64 total = 0;
    int seen = 0;
    archive_entry *entry = nullptr;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const int status = archive_read_next_header(zip.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // A warning still leaves a usable header. An error is reported only while nothing has been
        // stored; after that it ends the walk with the entries gathered so far.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            if (contents.entries.isEmpty())
                contents.problem = QStringLiteral("Ce document est illisible ou abîmé.");
            break;
        }
        if (++seen > caps.maxEntries) {
            contents.problem = QStringLiteral("Ce document contient trop de fichiers (plus de %1) : il est peut-être piégé.")
                                   .arg(DocumentNumbers::grouped(caps.maxEntries));
            break;
        }
        const char *utf8 = archive_entry_pathname_utf8(entry);
        const QString name = utf8 ? QString::fromUtf8(utf8) : QString::fromLocal8Bit(archive_entry_pathname(entry));
        // Filtered before the encryption test, so an encrypted entry nobody wants does not cause a
        // refusal.
        if (archive_entry_filetype(entry) != AE_IFREG || !wanted(name))
            continue;
        if (archive_entry_is_encrypted(entry)) {
            contents.problem = QStringLiteral("Ce document est protégé par un mot de passe.");
            break;
        }
        QByteArray data;
        for (;;) {
            const la_ssize_t got = archive_read_data(zip.get(), buffer.data(), buffer.size());
            if (got == 0)
                break;
            if (got < 0) {
                contents.problem = QStringLiteral("Ce document est illisible ou abîmé.");
                return contents;
            }
            total += got;
            // Checked on bytes actually inflated and before appending: with an entry limit of
            // 100000, a second chunk of 65536 would make 131072 and is refused.
            if (data.size() + got > caps.maxEntryBytes || total > caps.maxTotalBytes) {
                contents.problem = zipTooLarge(data.size() + got > caps.maxEntryBytes ? caps.maxEntryBytes : caps.maxTotalBytes);
                return contents;
            }
            data.append(buffer.data(), qsizetype(got));
        }
        contents.entries.insert(name, std::move(data));
    }
    return contents;
}
