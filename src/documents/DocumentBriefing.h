#pragma once

#include "chat/ChatMessage.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

class DocumentLibrary;

// What a question sends with it: the text of the files attached to it (whole when it fits,
// else the passages that best answer the question) and the best passages of the folder chosen
// for the conversation, within the room the context leaves.
struct BriefingRequest
{
    QString question;
    QList<ChatAttachment> attachments;
    // Tokens the documents may take, beside the conversation and the answer's room.
    int roomTokens = 0;
    QPointer<DocumentLibrary> library;
    qint64 folderId = 0;
    QString folderName;
    // The loaded model's server, whose tokenizer counts the documents.
    QString baseURL;
    QByteArray apiKey;
};

struct DocumentBriefing
{
    QString text;                      // becomes the user message's `documents`
    QList<ChatAttachment> attachments; // the request's, with how each was read
    QList<ChatSource> sources;         // cited under the answer
};

namespace DocumentBriefer {

// Passages sent from a folder, at most: the rest of the room stays for the conversation.
inline constexpr int folderTokens = 3000;

QCoro::Task<DocumentBriefing> prepare(BriefingRequest request);

} // namespace DocumentBriefer
