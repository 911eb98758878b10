/*
 * Holds the conversation data a chat request is built from, and the French texts for unusable
 * images, failed replies and cited sources. An attachment's suffix sets its kind, and the kind
 * decides whether imageProblem looks at the file at all. For citations, line has byFile group the
 * sources by path, then turns the returned indexes into text, so both must work on the same
 * unchanged list.
 */
#include "chat/ChatMessage.h"

#include <QHash>

#include <QFileInfo>

// Takes a plain path, which QFileInfo splits. Only what follows the last dot counts as the suffix,
// so "photo.final.JPG" gives "JPG".
ChatAttachment::ChatAttachment(const QString &url)
    : id(QUuid::createUuid())
    , kind(kindForExtension(QFileInfo(url).suffix()))
    , fileName(QFileInfo(url).fileName())
    , fileURL(url)
{
}

ChatAttachment::Kind ChatAttachment::kindForExtension(const QString &extension)
{
    static const QStringList images{"png", "jpg", "jpeg", "gif", "heic", "heif", "webp", "tiff", "bmp"};
    static const QStringList videos{"mp4", "m4v", "mov", "avi", "mkv", "webm"};
    static const QStringList audio{"mp3", "m4a", "wav", "aiff", "aif", "caf", "flac", "ogg"};
    // The lists hold lower-case suffixes, so "JPG" has to be folded before the lookup. An unknown
    // or empty suffix falls through to File, which isDocument treats as a document.
    const QString ext = extension.toLower();
    if (images.contains(ext))
        return Kind::Image;
    if (videos.contains(ext))
        return Kind::Video;
    if (audio.contains(ext))
        return Kind::Audio;
    return Kind::File;
}

QString ChatAttachment::rawValue(Kind kind)
{
    switch (kind) {
    case Kind::Image:
        return QStringLiteral("image");
    case Kind::Video:
        return QStringLiteral("video");
    case Kind::Audio:
        return QStringLiteral("audio");
    case Kind::File:
        break;
    }
    return QStringLiteral("file");
}

QString ChatAttachment::mimeType() const
{
    static const QHash<QString, QString> types{
        {"png", "image/png"},   {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"heic", "image/heic"}, {"heif", "image/heic"},       {"webp", "image/webp"}, {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},   {"mov", "video/quicktime"},   {"mp3", "audio/mpeg"},  {"m4a", "audio/mp4"},
        {"wav", "audio/wav"},   {"aiff", "audio/aiff"},       {"pdf", "application/pdf"},
    };
    // This table is separate from the kind lists: a suffix missing here, such as "mkv", gets the
    // generic type even though its kind is known.
    return types.value(QFileInfo(fileURL).suffix().toLower(), QStringLiteral("application/octet-stream"));
}

std::optional<QString> ChatAttachment::imageProblem() const
{
    if (kind != Kind::Image)
        return std::nullopt;
    // The first failing test picks the message, so existence comes first: a missing file would
    // also fail isFile and be given the wrong reason. The file can change afterwards, which is why
    // readImage tests it again.
    const QFileInfo info(fileURL);
    if (!info.exists())
        return QStringLiteral("Fichier illisible : il n'existe plus à cet emplacement.");
    if (!info.isFile())
        return QStringLiteral("Fichier illisible : ce n'est pas un fichier ordinaire.");
    if (!info.isReadable())
        return QStringLiteral("Fichier illisible : la lecture n'est pas autorisée.");
    // A file of exactly 20,971,520 bytes still passes, as it does in readImage.
    if (info.size() > maxImageBytes)
        return QStringLiteral("Image trop volumineuse (plus de 20 Mo) : elle ne sera pas envoyée.");
    return std::nullopt;
}

ChatMessage ChatMessage::system(const QString &content)
{
    ChatMessage message;
    message.role = QStringLiteral("system");
    message.content = content;
    return message;
}

ChatMessage ChatMessage::user(const QString &content, const QList<ChatAttachment> &files)
{
    ChatMessage message;
    message.role = QStringLiteral("user");
    message.content = content;
    message.attachments = files;
    return message;
}

ChatMessage ChatMessage::assistant(const QString &content)
{
    ChatMessage message;
    message.role = QStringLiteral("assistant");
    message.content = content;
    return message;
}

// callId ties the result to its call: apiMessages sends it as "tool_call_id", while toolName stays
// out of the request.
ChatMessage ChatMessage::toolResult(const QString &callId, const QString &toolName, const QString &content)
{
    ChatMessage message;
    message.role = QStringLiteral("tool");
    message.content = content;
    message.toolCallId = callId;
    message.toolName = toolName;
    return message;
}

qsizetype ChatMessage::lastUserIndex(const QList<ChatMessage> &messages)
{
    // An empty list starts at -1, so the bounds test must stay ahead of the element access.
    qsizetype index = messages.size() - 1;
    while (index >= 0 && messages[index].role != QLatin1String("user"))
        --index;
    return index;
}

QString ChatError::description() const
{
    switch (kind) {
    case Kind::BadStatus:
        return QStringLiteral("Le modèle a renvoyé une erreur (code %1).").arg(status);
    case Kind::Transport:
        return QStringLiteral("La connexion au modèle local a été interrompue.");
    case Kind::TimedOut:
        return QStringLiteral("Le modèle local a mis trop de temps à répondre ; la réponse a été interrompue.");
    case Kind::LineTooLong:
        return QStringLiteral("La réponse du modèle a été interrompue : elle contient une ligne de plus de 4 Mo.");
    case Kind::ContextFull:
        return QStringLiteral("La conversation ne tient plus dans le contexte du modèle.");
    case Kind::Request:
        break;
    }
    return QStringLiteral("La requête n'a pas pu être préparée.");
}

QString ChatSource::fileName() const
{
    return QFileInfo(path).fileName();
}

QList<ChatSource::File> ChatSource::byFile(const QList<ChatSource> &sources)
{
    QList<File> files;
    QHash<QString, qsizetype> fileOf; // path -> index into files
    for (qsizetype i = 0; i < sources.size(); ++i) {
        const auto found = fileOf.constFind(sources[i].path);
        // The reference is good for this pass only: the next emplaceBack may move the list's
        // storage.
        File &file = found == fileOf.cend() ? files.emplaceBack(File{i, {}}) : files[*found];
        if (found == fileOf.cend())
            fileOf.insert(sources[i].path, files.size() - 1);
        const int page = sources[i].page;
        const bool cited = std::any_of(file.pages.cbegin(), file.pages.cend(),
                                       [&](qsizetype known) { return sources[known].page == page; });
        if (page > 0 && !cited)
            file.pages << i;
    }
    for (File &file : files)
        std::sort(file.pages.begin(), file.pages.end(),
                  [&sources](qsizetype a, qsizetype b) { return sources[a].page < sources[b].page; });
    return files;
}

QString ChatSource::line(const QList<ChatSource> &sources)
{
    QStringList files;
    for (const File &file : byFile(sources)) {
        QStringList places;
        for (const qsizetype index : file.pages)
            places << QStringLiteral("p. ") + QString::number(sources[index].page);
        files << sources[file.first].fileName()
                     + (places.isEmpty() ? QString() : QLatin1Char(' ') + places.join(QStringLiteral(", ")));
    }
    // With no sources the text is empty, so the label never stands alone.
    return files.isEmpty() ? QString() : QStringLiteral("Sources : ") + files.join(QStringLiteral(" ; "));
}
