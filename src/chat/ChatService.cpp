/*
 * Turns a conversation into the JSON body of a chat-completions request and hands the streamed
 * reply to a coroutine reader. requestBody goes through apiMessages, which adds the notice and has
 * apiContent build each message, reading and encoding images where vision allows. streamReply
 * wraps an SseClient in a ChatStream; the reader awaits next until it yields no value, and only
 * then asks how the reply ended. Encoded images sit in one cache shared by all threads behind a
 * mutex, whereas each thread has its own network manager.
 */
#include "chat/ChatService.h"

#include <QCoroNetworkReply>
#include <QNetworkReply>
#include <QPointer>

#include "chat/SseClient.h"

#include <QCache>
#include <QFile>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUuid>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ChatStream::ChatStream(std::unique_ptr<SseClient> client)
    : m_client(std::move(client))
{
}

// The moves and the destructor are defined here because the header only forward-declares
// SseClient, and unique_ptr needs the complete type to delete it. A moved-from stream has a null
// client, hence the null tests in the methods below.
ChatStream::ChatStream(ChatStream &&) noexcept = default;
ChatStream &ChatStream::operator=(ChatStream &&) noexcept = default;
ChatStream::~ChatStream() = default;

QCoro::Task<std::optional<QString>> ChatStream::next()
{
    SseClient *client = m_client.get();
    QPointer<SseClient> guard(client);
    // The stream may be destroyed during the wait, so the loop touches only its locals, and the
    // guard turns null once the client is gone. Fragments are taken before isFinished is tested;
    // the other order would lose those still queued when the transfer ends.
    while (guard) {
        if (std::optional<QString> fragment = client->takeFragment())
            co_return fragment;
        if (client->isFinished())
            co_return std::nullopt;
        co_await client->waitForUpdate();
    }
    co_return std::nullopt;
}

std::optional<ChatError> ChatStream::error() const
{
    return m_client ? m_client->error() : std::nullopt;
}

std::optional<ChatTimings> ChatStream::timings() const
{
    return m_client ? m_client->timings() : std::nullopt;
}

bool ChatStream::wasCut() const
{
    // An absent finish reason compares unequal to "length", so it counts as not cut.
    return m_client && m_client->finishReason() == QLatin1String("length");
}

std::optional<QString> ChatStream::finishReason() const
{
    return m_client ? m_client->finishReason() : std::nullopt;
}

QList<ChatToolCall> ChatStream::toolCalls() const
{
    return m_client ? m_client->toolCalls() : QList<ChatToolCall>();
}

void ChatStream::cancel()
{
    if (m_client)
        m_client->cancel();
}

namespace {

// The whole image, or no value when it is not a regular file, is larger than an image may be,
// or cannot be read to its end. Opened without blocking, so a FIFO named like an image never
// holds the request; the size is taken from the open file, and a file that turns out shorter
// or longer than that while it is read is refused rather than sent cut.
std::optional<QByteArray> readImage(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > ChatAttachment::maxImageBytes)
        return std::nullopt;
    QByteArray bytes(qsizetype(info.st_size) + 1, Qt::Uninitialized); // one more byte shows growth
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        // A read may return fewer bytes than asked for, so the loop goes on until the buffer is
        // full or the file ends; an interrupted call is simply repeated.
        const ssize_t got = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        filled += got;
    }
    // With a recorded size of 100 the buffer holds 101 bytes. A file that grew fills all 101 and
    // one that shrank to 60 stops there; neither equals 100, so both are refused.
    if (filled != info.st_size)
        return std::nullopt;
    bytes.truncate(filled);
    return bytes;
}

// The data URL of an image attachment, read and encoded once for the conversation: later
// requests (each sends the whole history) reuse it. Requests are built on worker threads.
std::optional<QString> encodedImage(const ChatAttachment &image)
{
    static QMutex mutex;
    // The limit is 167,772,160 bytes. A 20 MiB image becomes about 28 million base64 characters,
    // or 56 million bytes as UTF-16, so only a few of the largest fit before the least recently
    // used are dropped.
    static QCache<QUuid, QString> cache(160 * 1024 * 1024); // in bytes of text
    {
        const QMutexLocker lock(&mutex);
        // The text is copied while the lock is held: the cache owns the object, and an insert from
        // another thread could delete it.
        if (const QString *known = cache.object(image.id))
            return *known;
    }
    // Reading and encoding run without the lock, so a slow disk does not hold up other requests.
    // Two threads may then encode the same image, and the later insert replaces the earlier one. A
    // failure is not cached, so the next request tries the file again.
    const std::optional<QByteArray> bytes = readImage(image.fileURL);
    if (!bytes)
        return std::nullopt;
    const QString url = QStringLiteral("data:") + image.mimeType() + QStringLiteral(";base64,")
                        + QString::fromLatin1(bytes->toBase64());
    const QMutexLocker lock(&mutex);
    // The cache takes ownership and may delete the object at once if it costs too much, so the
    // local copy is what gets returned.
    cache.insert(image.id, new QString(url), qsizetype(url.size()) * 2);
    return url;
}

} // namespace

namespace ChatService {

QString textOnlyNotice()
{
    return QStringLiteral(
        "Tu es un modèle de texte uniquement : tu ne peux PAS lire d'images, de fichiers ni de captures d'écran (pas de vision).\n"
        "Ne tente jamais de lire ni d'ouvrir un fichier quelconque, n'invente pas son contenu et ne génère jamais de message "
        "d'erreur du type « ERROR: Cannot read … (this model does not support image input) ».\n"
        "Si l'utilisateur joint un fichier, réponds simplement (en français) que tu ne peux pas le voir.");
}

QString documentsNotice()
{
    return QStringLiteral(
        "Tu es un modèle de texte uniquement : tu ne peux PAS voir d'images ni de captures d'écran (pas de vision).\n"
        "Le texte des documents de l'utilisateur (fichiers joints ou passages choisis dans ses dossiers) t'est donné "
        "dans ses messages, entre « [Document …] » ou « [Extraits …] » et « [Fin …] » : réponds à partir de ce texte "
        "et dis-le quand il ne contient pas la réponse ; n'invente rien qui n'y soit pas.\n"
        "Quand tu t'appuies sur un passage, cite son fichier et sa page (par exemple « rapport.pdf p. 4 »).");
}

QString attachmentPlaceholder()
{
    return QStringLiteral("[Pièce jointe : l'utilisateur a joint un fichier que tu ne peux pas voir. "
                          "Ne tente jamais de le lire et n'invente pas son contenu.]");
}

QString unreadableImagePlaceholder()
{
    return QStringLiteral("[Image jointe illisible, ne tente pas de la lire]");
}

QList<ChatMessage> withTextOnlyNotice(QList<ChatMessage> messages)
{
    // One message with documents anywhere in the history switches the notice for the whole
    // request.
    const bool documents = std::any_of(messages.cbegin(), messages.cend(),
                                       [](const ChatMessage &message) { return !message.documents.isEmpty(); });
    const QString notice = documents ? documentsNotice() : textOnlyNotice();
    // Only the first system message is extended, then the function returns. The list was passed by
    // value, so the caller's conversation never gains the notice.
    for (ChatMessage &message : messages) {
        if (message.role == QLatin1String("system")) {
            message.content += QStringLiteral("\n\n") + notice;
            return messages;
        }
    }
    messages.prepend(ChatMessage::system(notice));
    return messages;
}

QJsonValue apiContent(const ChatMessage &message, bool vision)
{
    QList<ChatAttachment> images;
    QString text = message.content;
    if (!message.documents.isEmpty())
        text += (text.isEmpty() ? QString() : QStringLiteral("\n\n")) + message.documents;
    for (const ChatAttachment &attachment : message.attachments) {
        if (vision && attachment.kind == ChatAttachment::Kind::Image) {
            images << attachment;
            continue;
        }
        // A document that was read is in `documents`: its text, its passages, or why it
        // could not be read.
        if (attachment.isDocument() && attachment.reading != ChatAttachment::Reading::Unread)
            continue;
        // Reached by images when vision is off, by videos and sounds, and by documents still
        // unread. Each adds its own placeholder, with a blank line before it only when there is
        // text to separate.
        if (!text.isEmpty())
            text += QStringLiteral("\n\n");
        text += attachmentPlaceholder();
    }
    if (images.isEmpty())
        return text;

    QJsonArray parts;
    auto textPart = [](const QString &t) {
        return QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), t}};
    };
    if (!text.isEmpty())
        parts.append(textPart(text));
    for (const ChatAttachment &image : images) {
        const std::optional<QString> url = encodedImage(image);
        // An unreadable image leaves a text part in its place, so the request still goes out and
        // the other images keep their order.
        if (!url) {
            parts.append(textPart(unreadableImagePlaceholder()));
            continue;
        }
        parts.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("image_url")},
                                 {QStringLiteral("image_url"), QJsonObject{{QStringLiteral("url"), *url}}}});
    }
    return parts;
}

QJsonArray apiMessages(const QList<ChatMessage> &messages, bool vision)
{
    QJsonArray array;
    for (const ChatMessage &message : withTextOnlyNotice(messages)) {
        QJsonObject item{{QStringLiteral("role"), message.role}, {QStringLiteral("content"), apiContent(message, vision)}};
        if (message.role == QLatin1String("tool"))
            item.insert(QStringLiteral("tool_call_id"), message.toolCallId);
        if (!message.toolCalls.isEmpty()) {
            QJsonArray calls;
            for (const ChatToolCall &call : message.toolCalls) {
                // The arguments go back as a JSON string holding the model's own text, not as a
                // parsed object, so even malformed arguments are replayed unchanged.
                calls.append(QJsonObject{{QStringLiteral("id"), call.id},
                                         {QStringLiteral("type"), QStringLiteral("function")},
                                         {QStringLiteral("function"), QJsonObject{{QStringLiteral("name"), call.name},
                                                                                  {QStringLiteral("arguments"), call.arguments}}}});
            }
            item.insert(QStringLiteral("tool_calls"), calls);
        }
        array.append(item);
    }
    return array;
}

QByteArray requestBody(const QList<ChatMessage> &messages, bool vision, int maxTokens, const QByteArray &tools)
{
    QJsonObject body{
        {QStringLiteral("model"), QStringLiteral("local")},
        {QStringLiteral("messages"), apiMessages(messages, vision)},
        {QStringLiteral("stream"), true},
        {QStringLiteral("temperature"), temperature},
    };
    // Zero or less leaves the field out, so no limit is sent.
    if (maxTokens > 0)
        body.insert(QStringLiteral("max_tokens"), maxTokens);
    QByteArray text = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // Spliced in as written: a JSON object would put the schemas' properties in another order.
    if (!tools.isEmpty()) {
        // Compact output ends with the object's closing brace. It is removed, the tools are
        // appended and the brace is put back: {"a":1} with [] becomes {"a":1,"tools":[]}. Nothing
        // parses the tools here, so they must already be valid JSON.
        text.chop(1);
        text += ",\"tools\":" + tools + '}';
    }
    return text;
}

QNetworkAccessManager &network()
{
    // A network manager may be used only from the thread it belongs to, hence one per thread.
    static thread_local QNetworkAccessManager *shared = new QNetworkAccessManager;
    return *shared;
}

QNetworkRequest localRequest(const QString &baseURL, const QString &path, const QByteArray &apiKey)
{
    QString base = baseURL;
    // Without the final slash, resolving would replace the last segment: "props" against "/v1"
    // gives "/props", against "/v1/" it gives "/v1/props". For the same reason a path that starts
    // with a slash drops the base path.
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    QNetworkRequest request(QUrl(base).resolved(QUrl(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!apiKey.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + apiKey);
    return request;
}

// The arguments are taken by value because the coroutine can outlive the caller's own strings.
QCoro::Task<std::optional<bool>> templateTakesTools(QString baseURL, QByteArray apiKey)
{
    QNetworkRequest request = localRequest(baseURL, QStringLiteral("props"), apiKey);
    request.setTransferTimeout(10000);
    // The reply may be destroyed during the wait, so it is tested again before use.
    QPointer<QNetworkReply> reply = network().get(request);
    // The properties hold the whole template: a few kilobytes, never more than this.
    reply->setReadBufferSize(4 * 1024 * 1024);
    co_await qCoro(reply.get()).waitForFinished();
    if (!reply)
        co_return std::nullopt;
    reply->deleteLater();
    const QJsonValue caps = QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("chat_template_caps"));
    const QJsonValue tools = caps.toObject().value(QStringLiteral("supports_tools"));
    // A failed request, malformed JSON or a missing key all end here as "not known", which callers
    // can tell apart from a plain false.
    if (reply->error() != QNetworkReply::NoError || !tools.isBool())
        co_return std::nullopt;
    co_return tools.toBool();
}

ChatStream streamReply(QList<ChatMessage> messages, QString baseURL, bool vision, QByteArray apiKey, ChatLimits limits)
{
    return ChatStream(std::make_unique<SseClient>(std::move(messages), std::move(baseURL), vision, std::move(apiKey), limits));
}

} // namespace ChatService
