/*
 * Walks a folder tree into a list of documents with size and time, then compares that list with
 * what the index holds. The comparison works on paths, sizes and times alone and opens no file. A
 * root that cannot be read gives an empty scan, for which changesFrom would list every indexed
 * path as gone, so `exists` tells that case from an emptied folder.
 */
#include "documents/FolderScan.h"

#include "documents/DocumentFormat.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>

FolderScan FolderScan::of(const QString &root)
{
    FolderScan scan;
    const QFileInfo rootInfo(root);
    scan.exists = rootInfo.isDir() && rootInfo.isReadable();
    if (!scan.exists)
        return scan;
    scan.directories << root;
    // No QDir::Hidden: hidden files and folders stay out.
    QDirIterator it(root, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    // The cap counts documents kept, not entries visited.
    while (it.hasNext() && scan.files.size() < mostFiles) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isDir()) {
            scan.directories << info.filePath();
            continue;
        }
        if (!info.isFile() || info.size() > largestDocument || !DocumentFormat::isDocument(info.filePath()))
            continue;
        scan.files << ScannedFile{info.filePath(), info.size(), info.lastModified().toMSecsSinceEpoch()};
    }
    return scan;
}

FolderScan::Changes FolderScan::changesFrom(const QList<IndexedFile> &indexed) const
{
    QHash<QString, const IndexedFile *> byPath;
    for (const IndexedFile &file : indexed)
        byPath.insert(file.path, &file);
    Changes changes;
    for (const ScannedFile &file : files) {
        // take() removes each path found on disk, so what remains in the hash afterwards is what
        // disappeared.
        const IndexedFile *known = byPath.take(file.path);
        if (!known || known->size != file.size || known->modified != file.modified)
            changes.toRead << file;
    }
    changes.gone = byPath.keys();
    changes.gone.sort();
    return changes;
}
