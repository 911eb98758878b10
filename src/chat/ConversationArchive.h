#pragma once

#include "chat/ChatMessage.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

// A conversation the user chose to keep on this computer. Attachments are kept by path,
// never copied.
struct KeptConversation
{
    QUuid id = QUuid::createUuid();
    QString title; // given by the user; empty until renamed
    QDateTime updatedAt = QDateTime::currentDateTimeUtc();
    QList<ChatMessage> messages;

    // The title, or the first words of the first message.
    QString displayTitle() const;

    QJsonObject toJson() const;
    // Strict: every key with its type; anything else is no conversation.
    static std::optional<KeptConversation> fromJson(const QJsonObject &object);

    friend bool operator==(const KeptConversation &, const KeptConversation &) = default;
};

// Conversations/<model folder>/<uuid>.json under the data directory, one file each, written
// whole and atomically.
namespace ConversationArchive {

QString directory(const QString &modelID);
// The model's kept conversations, the most recent first. A file that cannot be read is set
// aside as "<name>.unreadable", never deleted.
QList<KeptConversation> list(const QString &modelID);
// False when the file could not be written (the previous one is then left whole).
bool save(const QString &modelID, const KeptConversation &conversation);
void remove(const QString &modelID, const QUuid &id);
// Every conversation of every model.
void removeAll();
bool isEmpty();

} // namespace ConversationArchive
