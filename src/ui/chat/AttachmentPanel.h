#pragma once

#include "chat/ChatMessage.h"

#include <QStringList>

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

} // namespace AttachmentPanel
