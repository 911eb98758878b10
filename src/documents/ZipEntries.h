#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>

// Reads chosen entries of a zip archive (DOCX, ODT, EPUB) with libarchive, within caps: bytes
// inflated per entry and in all, entries looked at. Encrypted entries are refused.
namespace ZipEntries {

struct Caps
{
    qint64 maxEntryBytes = 0;
    qint64 maxTotalBytes = 0;
    int maxEntries = 0;
};

struct Contents
{
    // By name inside the archive ("word/document.xml").
    QHash<QString, QByteArray> entries;
    // In French, when the archive could not be read within the caps.
    std::optional<QString> problem;
};

Contents read(const QString &path, const std::function<bool(const QString &name)> &wanted, const Caps &caps);

} // namespace ZipEntries
