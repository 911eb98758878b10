/*
 * Vets a path by its text alone, or by where it resolves on disk, which needs both path and root
 * to exist.
 */
#include "core/SafePath.h"

#include <QDir>
#include <QFileInfo>

namespace SafePath {

bool isSafeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('~'))
        || path.contains(QLatin1Char('\\')) || path.contains(QChar(0)))
        return false;
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        // Splitting keeps empty parts, so "a//b" and "a/" fail here.
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    return true;
}

bool isStrictlyInside(const QString &path, const QString &root)
{
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QString canonicalPath = QFileInfo(path).canonicalFilePath();
    if (canonicalRoot.isEmpty() || canonicalPath.isEmpty())
        return false;
    // The added slash rejects "/Models-old" for the root "/Models", and the root itself.
    return canonicalPath.startsWith(canonicalRoot + QLatin1Char('/'));
}

} // namespace SafePath
