/*
 * Turns kept conversations into JSON files and back, one folder per model and one file per
 * conversation. Saving goes from KeptConversation::toJson through messageJson to an atomic write;
 * listing takes the reverse path through fromJson and messageFromJson, then sorts by date. The id,
 * role, text and attachment paths of a message are required when reading, while the later keys are
 * optional, so older files still load. No state is held between calls: each one works from the
 * disk again.
 */
#include "chat/ConversationArchive.h"

#include "catalogue/LocalModel.h"
#include "core/AppPaths.h"
#include "core/RecordFile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <algorithm>

namespace {

// A ninth word is what brings the ellipsis in displayTitle().
constexpr int titleWords = 8;

QString root()
{
    return QDir(AppPaths::support()).filePath(QStringLiteral("Conversations"));
}

// Both save() and list() depend on this name: list() sets aside a file whose name differs from the
// one made here from its id, so changing the format would push aside the files already saved.
QString fileName(const QUuid &id)
{
    return RecordFile::uuidText(id) + QStringLiteral(".json");
}

// How an attachment was read, as written in a conversation's file.
const char *const archivedReadings[] = {"unread", "whole", "excerpts", "failed"};

// Keys "documents", "readings" and "sources" came with documents; a file without them is a
// conversation from before, read as before.
QJsonObject messageJson(const ChatMessage &message)
{
    QJsonArray files;
    QJsonArray readings;
    // Both arrays grow together, so entry i of the readings describes attachment i;
    // readArchivedReadings pairs them by position alone.
    for (const ChatAttachment &file : message.attachments) {
        files.append(file.fileURL);
        // The enum value is the index into archivedReadings, so the order of the names must follow
        // ChatAttachment::Reading. The word is stored rather than the number.
        readings.append(QJsonObject{{QStringLiteral("reading"), QLatin1String(archivedReadings[int(file.reading)])},
                                    {QStringLiteral("summary"), file.readSummary}});
    }
    QJsonObject object{{QStringLiteral("id"), RecordFile::uuidText(message.id)},
                       {QStringLiteral("role"), message.role},
                       {QStringLiteral("content"), message.content},
                       {QStringLiteral("attachments"), files}};
    // Readings are written only beside extracted text; a message without any keeps just its
    // attachment paths.
    if (!message.documents.isEmpty()) {
        object.insert(QStringLiteral("documents"), message.documents);
        object.insert(QStringLiteral("readings"), readings);
    }
    if (!message.sources.isEmpty()) {
        QJsonArray sources;
        for (const ChatSource &source : message.sources)
            sources.append(QJsonObject{{QStringLiteral("path"), source.path},
                                       {QStringLiteral("page"), source.page},
                                       {QStringLiteral("heading"), source.heading}});
        object.insert(QStringLiteral("sources"), sources);
    }
    // Tools came later still: the calls an answer asked for, and the result that answers one.
    if (!message.toolCalls.isEmpty()) {
        QJsonArray calls;
        for (const ChatToolCall &call : message.toolCalls)
            calls.append(QJsonObject{{QStringLiteral("id"), call.id}, {QStringLiteral("name"), call.name},
                                     {QStringLiteral("arguments"), call.arguments}});
        object.insert(QStringLiteral("toolCalls"), calls);
    }
    // Written for this role even when empty; other roles leave both keys out.
    if (message.role == QLatin1String("tool")) {
        object.insert(QStringLiteral("toolCallId"), message.toolCallId);
        object.insert(QStringLiteral("toolName"), message.toolName);
    }
    return object;
}

// How each attachment was read, when the file says; a malformed entry leaves it unread.
void readArchivedReadings(ChatMessage &message, const QJsonArray &readings)
{
    // Stops at the shorter of the two lists: with three attachments and two readings, the third
    // attachment stays as it was built.
    for (qsizetype i = 0; i < message.attachments.size() && i < readings.size(); ++i) {
        const QJsonObject reading = readings[i].toObject();
        const QString name = reading.value(QStringLiteral("reading")).toString();
        // The bound is the number of names in archivedReadings and must grow with it. A name that
        // matches none leaves the reading untouched.
        for (int kind = 0; kind < 4; ++kind) {
            if (name == QLatin1String(archivedReadings[kind]))
                message.attachments[i].reading = ChatAttachment::Reading(kind);
        }
        message.attachments[i].readSummary = reading.value(QStringLiteral("summary")).toString();
    }
}

// Strict on the four original keys, lenient on the later ones: a missing or mistyped optional key
// becomes an empty value instead of refusing the message.
std::optional<ChatMessage> messageFromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    RecordFile::Fields fields(value.toObject());
    const std::optional<QUuid> id = fields.uuid("id");
    const std::optional<QString> role = fields.string("role");
    const std::optional<QString> content = fields.string("content");
    const std::optional<QJsonArray> files = fields.array("attachments");
    if (!fields.ok() || !id || !role || !content || !files)
        return std::nullopt;
    // Any other role, "system" included, refuses the message and with it the whole conversation.
    if (*role != QLatin1String("user") && *role != QLatin1String("assistant") && *role != QLatin1String("tool"))
        return std::nullopt;
    ChatMessage message{*id, *role, *content, {}};
    for (const QJsonValue &file : *files) {
        // One empty or non-text path refuses the message; skipping it would also shift the later
        // attachments against their readings.
        if (!file.isString() || file.toString().isEmpty())
            return std::nullopt;
        message.attachments << ChatAttachment(file.toString());
    }
    message.documents = value.toObject().value(QStringLiteral("documents")).toString();
    if (!message.documents.isEmpty())
        readArchivedReadings(message, value.toObject().value(QStringLiteral("readings")).toArray());
    // A missing key gives an empty array, so the loop does not run.
    for (const QJsonValue &item : value.toObject().value(QStringLiteral("sources")).toArray()) {
        const QJsonObject source = item.toObject();
        const QString path = source.value(QStringLiteral("path")).toString();
        // A source without a path is dropped alone and the message is kept; a missing page reads
        // as 0.
        if (!path.isEmpty())
            message.sources << ChatSource{path, source.value(QStringLiteral("page")).toInt(),
                                          source.value(QStringLiteral("heading")).toString()};
    }
    for (const QJsonValue &item : value.toObject().value(QStringLiteral("toolCalls")).toArray()) {
        const QJsonObject call = item.toObject();
        message.toolCalls << ChatToolCall{call.value(QStringLiteral("id")).toString(), call.value(QStringLiteral("name")).toString(),
                                          call.value(QStringLiteral("arguments")).toString()};
    }
    message.toolCallId = value.toObject().value(QStringLiteral("toolCallId")).toString();
    message.toolName = value.toObject().value(QStringLiteral("toolName")).toString();
    return message;
}

} // namespace

// Messages without text are passed over, so a first message holding only an attachment lets the
// next one name the conversation. Line breaks and repeated spaces count as one separator. Ten
// words give the first eight followed by "…"; exactly eight are shown as they are.
QString KeptConversation::displayTitle() const
{
    if (!title.trimmed().isEmpty())
        return title.trimmed();
    for (const ChatMessage &message : messages) {
        const QStringList words = message.content.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        return words.mid(0, titleWords).join(QLatin1Char(' ')) + (words.size() > titleWords ? QStringLiteral("…") : QString());
    }
    return QStringLiteral("Conversation sans texte");
}

QJsonObject KeptConversation::toJson() const
{
    QJsonArray array;
    for (const ChatMessage &message : messages)
        array.append(messageJson(message));
    // The date is written in UTC, so 14:00 at +02:00 is stored as 12:00 with a Z and reads back as
    // the same instant.
    return {{QStringLiteral("id"), RecordFile::uuidText(id)},
            {QStringLiteral("title"), title},
            {QStringLiteral("updatedAt"), updatedAt.toUTC().toString(Qt::ISODateWithMs)},
            {QStringLiteral("messages"), array}};
}

std::optional<KeptConversation> KeptConversation::fromJson(const QJsonObject &object)
{
    RecordFile::Fields fields(object);
    const std::optional<QUuid> id = fields.uuid("id");
    const std::optional<QString> title = fields.string("title");
    const std::optional<QString> updated = fields.string("updatedAt");
    const std::optional<QJsonArray> messages = fields.array("messages");
    if (!fields.ok() || !id || !title || !updated || !messages)
        return std::nullopt;
    KeptConversation conversation;
    conversation.id = *id;
    conversation.title = *title;
    conversation.updatedAt = QDateTime::fromString(*updated, Qt::ISODateWithMs);
    // fromString() reports a malformed date only through an invalid value, and list() needs real
    // dates to sort by.
    if (!conversation.updatedAt.isValid())
        return std::nullopt;
    // All or nothing: one refused message refuses the conversation, so a later save cannot
    // overwrite the file with a shortened copy.
    for (const QJsonValue &value : *messages) {
        std::optional<ChatMessage> message = messageFromJson(value);
        if (!message)
            return std::nullopt;
        conversation.messages << *message;
    }
    return conversation;
}

namespace ConversationArchive {

// Only builds the path; save() is what creates the folder.
QString directory(const QString &modelID)
{
    return QDir(root()).filePath(LocalModel::directoryName(modelID));
}

QList<KeptConversation> list(const QString &modelID)
{
    QList<KeptConversation> kept;
    const QDir folder(directory(modelID));
    // A model with no folder yet simply yields no entries.
    for (const QFileInfo &info : folder.entryInfoList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile file(info.filePath());
        // A file that cannot be opened gives empty bytes, which parse to no object and follow the
        // same way out as damaged JSON.
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        // Closed before the rename below, which Windows can refuse while the file is open.
        file.close();
        const QJsonDocument document = QJsonDocument::fromJson(bytes);
        std::optional<KeptConversation> conversation =
            document.isObject() ? KeptConversation::fromJson(document.object()) : std::nullopt;
        // The name must match the id inside, so a copy of a conversation under another name is not
        // listed twice with the same id.
        if (conversation && fileName(conversation->id) == info.fileName()) {
            kept << *conversation;
            continue;
        }
        // Kept for the user to look at, out of the way of the list.
        QFile::rename(info.filePath(), info.filePath() + QStringLiteral(".unreadable"));
    }
    std::sort(kept.begin(), kept.end(),
              [](const KeptConversation &a, const KeptConversation &b) { return a.updatedAt > b.updatedAt; });
    return kept;
}

bool save(const QString &modelID, const KeptConversation &conversation)
{
    if (!QDir().mkpath(directory(modelID)))
        return false;
    QSaveFile file(QDir(directory(modelID)).filePath(fileName(conversation.id)));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The result is not tested here because QSaveFile remembers a write error and commit() then
    // returns false, leaving the previous file in place.
    file.write(QJsonDocument(conversation.toJson()).toJson(QJsonDocument::Compact));
    return file.commit();
}

void remove(const QString &modelID, const QUuid &id)
{
    // A file that does not exist is no error, and nothing is reported to the caller.
    QFile::remove(QDir(directory(modelID)).filePath(fileName(id)));
}

void removeAll()
{
    // Takes the whole tree, including the files list() had set aside.
    QDir(root()).removeRecursively();
}

bool isEmpty()
{
    // Looks through every model's folder and stops at the first match. Files set aside end in
    // ".unreadable", so they do not count.
    QDirIterator it(root(), {QStringLiteral("*.json")}, QDir::Files, QDirIterator::Subdirectories);
    return !it.hasNext();
}

} // namespace ConversationArchive
