/*
 * Takes the last user message back into the input for editing, restores the conversation if that
 * edit is dropped, and moves conversations to and from ConversationArchive and ChatExport. An edit
 * lives in m_edit, a snapshot taken before anything is cut, which cancelEdit() consumes.
 * m_messages holds the conversation on screen, while m_kept holds the archive entry it belongs to,
 * without its messages; keepConversation() joins the two again when saving.
 */
#include "ui/chat/ChatSession.h"

#include "chat/ChatExport.h"
#include "chat/ChatSettings.h"

// The conversation's history: the last message taken back to be edited (and put back), the
// conversations kept on this computer, and the export.

void ChatSession::editLastMessage()
{
    if (!canRework())
        return;
    const qsizetype index = ChatMessage::lastUserIndex(m_messages);
    if (index < 0)
        return;
    const ChatMessage message = m_messages[index];
    // The snapshot comes before the marks and messages are cut and the input is overwritten, since
    // cancelEdit() restores from these values alone.
    m_edit = Edit{m_messages, m_marks, m_firstRead, m_contextUse, m_contextUseCovers, m_input, m_pending};
    // The marks go first because their ids are read from the messages that resize() drops. With
    // six messages and index 4, messages 4 and 5 lose their marks and 0 to 3 stay.
    for (qsizetype i = index; i < m_messages.size(); ++i)
        m_marks.remove(m_messages[i].id);
    m_messages.resize(index);
    setFirstRead(std::min(m_firstRead, index));
    recallContextUse();
    setInput(message.content);
    // Read again when sent again: the question, and so the passages chosen, may change.
    QList<ChatAttachment> files = message.attachments;
    for (ChatAttachment &file : files) {
        file.reading = ChatAttachment::Reading::Unread;
        file.readSummary.clear();
    }
    m_pending = files + m_edit->draftFiles;
    Q_EMIT pendingFilesChanged();
    Q_EMIT editingChanged();
    Q_EMIT messagesReset();
    updateHold();
}

void ChatSession::cancelEdit()
{
    // Not while the model loads to send it: what was sent is then the edit.
    if (!m_edit || isGenerating() || m_phase == Phase::Loading)
        return;
    // Emptying m_edit before the signals below means their receivers find no edit under way.
    Edit edit = *std::exchange(m_edit, std::nullopt);
    m_messages = edit.messages;
    m_marks = edit.marks;
    m_firstRead = edit.firstRead;
    m_contextUse = edit.contextUse;
    m_contextUseCovers = edit.contextUseCovers;
    setInput(edit.draft);
    m_pending = edit.draftFiles;
    Q_EMIT pendingFilesChanged();
    Q_EMIT contextChanged();
    Q_EMIT editingChanged();
    Q_EMIT messagesReset();
    updateHold();
}

// Walks back to the newest remaining message whose mark has a context use. Found at position 3, it
// covers 4 messages; with none found, the use stays empty and covers 0.
void ChatSession::recallContextUse()
{
    m_contextUse.reset();
    m_contextUseCovers = 0;
    for (qsizetype i = m_messages.size() - 1; i >= 0; --i) {
        if (const std::optional<int> use = m_marks.value(m_messages[i].id).contextUse) {
            m_contextUse = use;
            m_contextUseCovers = i + 1;
            break;
        }
    }
    Q_EMIT contextChanged();
}

QList<KeptConversation> ChatSession::keptConversations() const
{
    return ConversationArchive::list(m_model.id);
}

void ChatSession::openConversation(const QUuid &id)
{
    for (const KeptConversation &conversation : keptConversations()) {
        if (conversation.id != id)
            continue;
        clear();
        m_kept = conversation;
        m_kept.messages.clear();
        m_messages = conversation.messages;
        Q_EMIT messagesReset();
        updateHold();
        return;
    }
}

void ChatSession::renameConversation(const QUuid &id, const QString &title)
{
    for (KeptConversation conversation : keptConversations()) {
        if (conversation.id != id)
            continue;
        conversation.title = title.trimmed();
        ConversationArchive::save(m_model.id, conversation);
        // Without this, the next keepConversation() would write the old title back over the new
        // one.
        if (id == m_kept.id)
            m_kept.title = conversation.title;
        return;
    }
}

void ChatSession::deleteConversation(const QUuid &id)
{
    ConversationArchive::remove(m_model.id, id);
    // The conversation on screen stays, as a new one that is no longer kept.
    if (id == m_kept.id)
        m_kept = KeptConversation();
}

void ChatSession::keepConversation()
{
    if (!ChatSettings::keepsConversations() || m_messages.isEmpty())
        return;
    KeptConversation conversation = m_kept;
    conversation.messages = m_messages;
    conversation.updatedAt = QDateTime::currentDateTimeUtc();
    ConversationArchive::save(m_model.id, conversation);
}

bool ChatSession::hasKeptConversations()
{
    return !ConversationArchive::isEmpty();
}

void ChatSession::forgetKeptConversations()
{
    ConversationArchive::removeAll();
}

std::optional<QString> ChatSession::exportConversation(const QString &path) const
{
    // While an edit is under way, the messages taken back are not in m_messages, and so not in the
    // export.
    return ChatExport::write(path, ChatExport::markdown(m_messages, m_model.friendlyName(),
                                                        QDateTime::currentDateTime()));
}
