#pragma once

#include <QString>

// Names that come from a file or from the network (repository ids, file names inside a
// repository) are joined into paths under Models/. These checks keep such a name from
// pointing anywhere else.
namespace SafePath {

// A relative "/"-separated path whose every segment is a plain name: not empty, not
// absolute, no "." or ".." segment, no backslash, no NUL, no leading "~".
bool isSafeRelativePath(const QString &path);

// True when `path` lies strictly inside `root` once both are resolved (symbolic links
// included), so that deleting it can never reach outside `root`.
bool isStrictlyInside(const QString &path, const QString &root);

} // namespace SafePath
