/*
 * Renders a conversation as a French Markdown document and saves finished text to disk. markdown()
 * walks the messages in order, leaves out system ones, and passes each other non-user message
 * through answerText(), which uses quoted() to set the reasoning apart. write() is independent of
 * it and reports failure through its return value. Nothing is kept between calls.
 */
#include "chat/ChatExport.h"

#include <QLocale>
#include <QSaveFile>

namespace ChatExport {

namespace {

// Every line of `text` behind "> ", blank lines included, so the quote stays one block.
QString quoted(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = line.isEmpty() ? QStringLiteral(">") : QStringLiteral("> ") + line;
    return lines.join(QLatin1Char('\n'));
}

// The answer as shown, its reasoning quoted: the stream writes "Réflexion :" then
// "Réponse :" headings when the model reasons first.
QString answerText(const QString &content)
{
    static const QString reasoning = QStringLiteral("Réflexion :\n");
    static const QString answer = QStringLiteral("\n\nRéponse :\n");
    if (!content.startsWith(reasoning))
        return content;
    // For "Réflexion :\nab\n\nRéponse :\nc" the reasoning heading takes 12 characters and the
    // answer heading is found at 14, so mid(12, 2) gives "ab". Without an answer heading split is
    // -1 and mid() takes everything left.
    const qsizetype split = content.indexOf(answer, reasoning.size());
    const QString thought = content.mid(reasoning.size(), split < 0 ? -1 : split - reasoning.size());
    QString text = QStringLiteral("> **Réflexion**\n>\n") + quoted(thought.trimmed());
    if (split >= 0)
        text += QStringLiteral("\n\n") + content.mid(split + answer.size());
    return text;
}

} // namespace

QString markdown(const QList<ChatMessage> &messages, const QString &modelName, const QDateTime &exportedAt)
{
    // A fixed locale keeps the month name French whatever the system language.
    const QLocale french(QLocale::French, QLocale::France);
    QString out = QStringLiteral("# Conversation avec ") + modelName + QStringLiteral("\n\n*Exportée de Nimbrel le ")
                  + french.toString(exportedAt.date(), QStringLiteral("d MMMM yyyy")) + QStringLiteral(" à ")
                  + exportedAt.time().toString(QStringLiteral("HH:mm")) + QStringLiteral(".*\n");
    for (const ChatMessage &message : messages) {
        if (message.role == QLatin1String("system"))
            continue;
        const bool user = message.role == QLatin1String("user");
        out += QStringLiteral("\n## ") + (user ? QStringLiteral("Vous") : modelName) + QStringLiteral("\n\n");
        if (!message.attachments.isEmpty()) {
            QStringList names;
            for (const ChatAttachment &file : message.attachments)
                names << file.fileName;
            out += QStringLiteral("*Pièces jointes : ") + names.join(QStringLiteral(", ")) + QStringLiteral("*\n\n");
        }
        const QString text = user ? message.content : answerText(message.content);
        // A turn with blank content, such as one holding only attachments, still gets a body under
        // its heading.
        out += (text.trimmed().isEmpty() ? QStringLiteral("*(vide)*") : text.trimmed()) + QStringLiteral("\n");
        if (!message.sources.isEmpty())
            out += QStringLiteral("\n*") + ChatSource::line(message.sources) + QStringLiteral("*\n");
    }
    return out;
}

std::optional<QString> write(const QString &path, const QString &text)
{
    QSaveFile file(path);
    // The steps stop at the first failure, whose text errorString() then gives. The two-argument
    // arg() fills both places in one pass, so a "%2" inside the path stays literal.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        return QStringLiteral("Impossible d'enregistrer « %1 » : %2").arg(path, file.errorString());
    return std::nullopt;
}

} // namespace ChatExport
