#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <optional>

// A file the user joined to a message. Read only when a request is built.
struct ChatAttachment
{
    enum class Kind { Image, Video, Audio, File };

    QUuid id;
    Kind kind = Kind::File;
    QString fileName;
    QString fileURL;

    // Kind and name from the path; a fresh id.
    explicit ChatAttachment(const QString &url);
    ChatAttachment() = default;

    static Kind kindForExtension(const QString &extension);
    static QString rawValue(Kind kind);
    QString mimeType() const;

    // Images above this size are not sent: encoded, one would take a large share of the
    // model's context and of memory for nothing a local model can use.
    static constexpr qint64 maxImageBytes = 20 * 1024 * 1024;
    // Why this image will go out as the unreadable-image placeholder instead of its bytes,
    // in French for its chip; no value for an image that can be sent and for other kinds,
    // whose bytes are never sent. Asks the file system for the file's metadata only, so it
    // is cheap enough for the interface thread.
    std::optional<QString> imageProblem() const;

    // How the model was given this file's text when its message was sent. Images, videos and
    // sounds are never read as text.
    enum class Reading { Unread, Whole, Excerpts, Failed };
    Reading reading = Reading::Unread;
    // For its chip: "12 pages · 8 400 jetons · lu en entier", "lu par extraits", or why it
    // could not be read.
    QString readSummary;
    bool isDocument() const { return kind == Kind::File; }

    friend bool operator==(const ChatAttachment &, const ChatAttachment &) = default;
};

// Where a passage given to the model comes from, cited under the answer.
struct ChatSource
{
    QString path;
    int page = 0;    // 0 when the document has no pages
    QString heading; // the passage's heading, when it has one

    QString fileName() const;

    // The sources of one file, as cited: `first` is its first source, `pages` one source per
    // page it cites (none for a file without pages), in increasing page order. Indexes are into
    // the list given to byFile.
    struct File
    {
        qsizetype first = 0;
        QList<qsizetype> pages;
    };
    // Files in order of first citation.
    static QList<File> byFile(const QList<ChatSource> &sources);
    // "Sources : rapport.pdf p. 4, p. 12 ; notes.md".
    static QString line(const QList<ChatSource> &sources);

    friend bool operator==(const ChatSource &, const ChatSource &) = default;
};

// A tool the model asked to call, as the engine assembled it from the stream: its id (which the
// result's "tool" message names), the tool's name ("server__tool" as the model saw it) and the
// arguments exactly as the model wrote them (JSON text, not yet checked).
struct ChatToolCall
{
    QString id;
    QString name;
    QString arguments;

    friend bool operator==(const ChatToolCall &, const ChatToolCall &) = default;
};

// One message of a conversation; conversations live in memory only.
struct ChatMessage
{
    QUuid id = QUuid::createUuid();
    QString role;
    QString content;
    QList<ChatAttachment> attachments;
    // With a user message: the documents' text or passages the model read with it, sent after
    // its content and never shown in its bubble.
    QString documents;
    // With an answer: where the passages it was given come from.
    QList<ChatSource> sources;
    // With an answer: the tools it asked to call. With a "tool" message: the call it answers,
    // and the tool's "server/tool" name for the screen.
    QList<ChatToolCall> toolCalls;
    QString toolCallId;
    QString toolName;

    static ChatMessage system(const QString &content);
    static ChatMessage user(const QString &content, const QList<ChatAttachment> &files = {});
    static ChatMessage assistant(const QString &content = {});
    // A tool's result, for the call `callId`.
    static ChatMessage toolResult(const QString &callId, const QString &toolName, const QString &content);
    // The index of the last user message of `messages`, -1 when there is none.
    static qsizetype lastUserIndex(const QList<ChatMessage> &messages);

    friend bool operator==(const ChatMessage &, const ChatMessage &) = default;
};

// How fast the server produced an answer, as it reports at the end of the stream.
struct ChatTimings
{
    int tokenCount = 0;
    double tokensPerSecond = 0;
    // Tokens of the request the server held ("cache_n" + "prompt_n"); -1 when it did not say.
    int promptTokens = -1;

    friend bool operator==(const ChatTimings &, const ChatTimings &) = default;
};

// How an answer ended: whole, at the token limit ("Réponse coupée"), or stopped by the user
// ("Réponse arrêtée").
enum class AnswerEnding { Whole, Cut, Stopped };

// How a reply stream ended when it did not end normally.
struct ChatError
{
    // ContextFull: the engine refused a request longer than the model's context.
    enum class Kind { BadStatus, Transport, Request, TimedOut, LineTooLong, ContextFull };

    Kind kind = Kind::BadStatus;
    int status = 0;

    static ChatError badStatus(int status) { return {Kind::BadStatus, status}; }
    static ChatError transport() { return {Kind::Transport, 0}; }
    static ChatError request() { return {Kind::Request, 0}; }
    static ChatError timedOut() { return {Kind::TimedOut, 0}; }
    static ChatError lineTooLong() { return {Kind::LineTooLong, 0}; }
    static ChatError contextFull() { return {Kind::ContextFull, 400}; }

    // The French sentence shown after the answer.
    QString description() const;

    friend bool operator==(const ChatError &, const ChatError &) = default;
};

Q_DECLARE_METATYPE(ChatMessage)
