#include "ui/chat/AttachmentPanel.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>

namespace AttachmentPanel {

QStringList mimeTypeFilters(ChatAttachment::Kind kind)
{
    switch (kind) {
    case ChatAttachment::Kind::Image:
        return {QStringLiteral("image/*")};
    case ChatAttachment::Kind::Video:
        return {QStringLiteral("video/*")};
    case ChatAttachment::Kind::Audio:
        return {QStringLiteral("audio/*")};
    case ChatAttachment::Kind::File:
        break;
    }
    return {};
}

QStringList pick(ChatAttachment::Kind kind, QWidget *parent)
{
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    const QStringList filters = mimeTypeFilters(kind);
    if (!filters.isEmpty())
        dialog.setMimeTypeFilters(filters);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

QStringList pickAnyFile(QWidget *parent)
{
    return pick(ChatAttachment::Kind::File, parent);
}

void revealInFolder(const QString &path)
{
    const QUrl file = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{file.toString()} << QString();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace AttachmentPanel
