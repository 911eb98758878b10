#pragma once

#include "documents/DocumentText.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

// Which files Nimbrel reads as documents, and as which format. Images, sound, video, archives
// and programs are not documents.
namespace DocumentFormat {

// From the name alone: the extension, case ignored. No value for a name without an extension
// or with one that is not a document's; no file access.
std::optional<DocumentText::Format> fromName(const QString &path);

// From the name and the first bytes of the file: "%PDF-" makes a PDF whatever the name; a name
// without an extension is text when its first 8 KiB hold no NUL byte.
std::optional<DocumentText::Format> fromContents(const QString &path, QByteArrayView head);

// Reads the first bytes of a regular file and decides as fromContents does.
std::optional<DocumentText::Format> detect(const QString &path);

// Cheap enough for the interface to call per file: true for a document's extension; a name
// without an extension costs one read of at most 8 KiB.
bool isDocument(const QString &path);

// How many bytes at the start of a file decide whether it is text.
inline constexpr qsizetype headBytes = 8 * 1024;

} // namespace DocumentFormat
