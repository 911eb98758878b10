#pragma once

#include "documents/PassageIndex.h"

#include <QList>
#include <QString>
#include <QStringList>

struct ScannedFile
{
    QString path;
    qint64 size = 0;
    qint64 modified = 0; // milliseconds since the epoch

    friend bool operator==(const ScannedFile &, const ScannedFile &) = default;
};

// The documents of a folder as they are on disk now, and what changed since the index saw them.
struct FolderScan
{
    // Beyond these a folder is indexed in part: a home folder added by mistake stays manageable.
    static constexpr int mostFiles = 50000;
    static constexpr qint64 largestDocument = qint64(512) * 1024 * 1024;

    bool exists = false;
    QList<ScannedFile> files;
    QStringList directories; // the root and every folder below it

    // The documents under `root`: hidden files and folders left out, symbolic links not
    // followed (a link could lead out of the folder, or round in a loop). Reads the disk: call
    // it off the interface's thread.
    static FolderScan of(const QString &root);

    struct Changes
    {
        QList<ScannedFile> toRead; // new, or another size or time than indexed
        QStringList gone;          // indexed, no longer there
    };
    Changes changesFrom(const QList<IndexedFile> &indexed) const;
};
