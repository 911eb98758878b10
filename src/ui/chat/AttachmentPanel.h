#pragma once

#include "chat/ChatMessage.h"

#include <QStringList>

#include <optional>

class QWidget;

// The desktop's file chooser for attachments, and showing a file in the file manager.
namespace AttachmentPanel {

// MIME filters of a kind: images, videos, audio, or none (any file).
QStringList mimeTypeFilters(ChatAttachment::Kind kind);
// Asks for files of one kind, several at once; the chosen paths in the chooser's order, or
// none when cancelled. Modal; goes through the desktop portal's chooser where Qt offers it.
QStringList pick(ChatAttachment::Kind kind, QWidget *parent = nullptr);
QStringList pickAnyFile(QWidget *parent = nullptr);
// Opens the file's folder in the file manager with the file selected (FileManager1 over
// D-Bus), or just the folder when no file manager answers there.
void revealInFolder(const QString &path);
// The command that opens `path` at `page` with the viewer of desktop file `desktopId`, for the
// viewers known to take a page on their command line (Evince, Okular, Atril, Xreader,
// Zathura); none for the others.
std::optional<QStringList> pageCommand(const QString &desktopId, const QString &path, int page);
// Opens a cited document with the desktop's application, at its page where the viewer allows.
void openAtPage(const QString &path, int page);

} // namespace AttachmentPanel
