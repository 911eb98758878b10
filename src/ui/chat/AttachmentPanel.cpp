/*
 * Connects attachments to the desktop: choosing files, showing one in the file manager, and
 * opening a document at a given page. The last two try the precise way first, a D-Bus call or a
 * known viewer's command line, and fall back on QDesktopServices when it fails. The waits block
 * the calling thread, each with a time limit.
 */
#include "ui/chat/AttachmentPanel.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QProcess>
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
    // No filter for this kind: the empty list makes pick leave the dialog's filters alone, so any
    // file can be chosen.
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
    // Blocks for at most 2 seconds. A timeout comes back as an error message rather than a reply,
    // so it leads to the folder as well.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

// Finds the viewer by a part of its desktop id, ignoring case. For "org.gnome.Evince.desktop" and
// page 12 the result is evince, --page-index=12, -- and the path. The first element is the
// program, the rest its arguments, kept apart so that spaces in the path need no quoting.
std::optional<QStringList> pageCommand(const QString &desktopId, const QString &path, int page)
{
    if (page <= 0)
        return std::nullopt;
    const QString id = desktopId.toLower();
    const QString number = QString::number(page);
    // "--" keeps a file name that starts with a dash from being read as an option.
    if (id.contains(QLatin1String("evince")))
        return QStringList{QStringLiteral("evince"), QStringLiteral("--page-index=") + number, QStringLiteral("--"), path};
    if (id.contains(QLatin1String("okular")))
        return QStringList{QStringLiteral("okular"), QStringLiteral("--page"), number, QStringLiteral("--"), path};
    if (id.contains(QLatin1String("atril")))
        return QStringList{QStringLiteral("atril"), QStringLiteral("--page-index=") + number, QStringLiteral("--"), path};
    if (id.contains(QLatin1String("xreader")))
        return QStringList{QStringLiteral("xreader"), QStringLiteral("--page-index=") + number, QStringLiteral("--"), path};
    if (id.contains(QLatin1String("zathura")))
        return QStringList{QStringLiteral("zathura"), QStringLiteral("--page=") + number, QStringLiteral("--"), path};
    return std::nullopt;
}

void openAtPage(const QString &path, int page)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // Each step that fails, be it the query, an unknown viewer or the start of the program, falls
    // through to the plain opening at the end, which ignores the page.
    if (page > 0 && absolute.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive)) {
        QProcess query;
        query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("application/pdf")});
        if (query.waitForFinished(1500)) {
            // The output ends with a newline, hence trimmed().
            const QString desktopId = QString::fromUtf8(query.readAllStandardOutput()).trimmed();
            if (const std::optional<QStringList> command = pageCommand(desktopId, absolute, page)) {
                if (QProcess::startDetached(command->first(), command->mid(1)))
                    return;
            }
        }
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(absolute));
}

} // namespace AttachmentPanel
