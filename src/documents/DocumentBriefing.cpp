/*
 * Builds the text that puts the user's documents before the model, within a budget of tokens.
 * prepare() takes the unread attachments in order and lets each spend from the shared `room`:
 * whole if it fits, otherwise as excerpts that rankPassages() orders and fitExcerpts() trims. A
 * chosen folder is searched last, with what the attachments left. The result carries the joined
 * text, the sources of the excerpts, and the attachments updated with how each was read.
 */
#include "documents/DocumentBriefing.h"

#include "chat/ContextWindow.h"
#include "documents/DocumentLibrary.h"
#include "documents/DocumentPrompt.h"
#include "documents/DocumentReader.h"
#include "documents/PassageIndex.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// A guess that is never short for French prose with the usual tokenizers; exact counts come
// from the server when it answers.
constexpr int briefingCharactersPerToken = 3;
// Below this, a document is not worth sending in part.
constexpr int leastUsefulTokens = 256;

// The passages of one long document that best answer `question`, ranked; the document's
// opening passages when the question has no word to search for ("Résume-le").
QList<PassageHit> rankPassages(const DocumentText &text, const QString &path, const QString &question)
{
    const QList<Passage> passages = PassageSplitter::split(text);
    // A throwaway index in memory, holding this document alone and gone when the function returns.
    std::unique_ptr<PassageIndex> index = PassageIndex::open(QStringLiteral(":memory:"));
    QList<PassageHit> ranked;
    if (index) {
        const qint64 folder = index->addFolder(QStringLiteral("/"));
        IndexedFile file;
        file.path = path;
        index->replaceFile(folder, file, passages);
        ranked = index->search(question, folder, 200);
    }
    // Reached when the index could not be opened as well as when the search found nothing. The
    // passages then keep the document's order, with a score of 0 and ids counted from 1.
    if (ranked.isEmpty()) {
        for (qsizetype i = 0; i < passages.size() && i < 200; ++i)
            ranked << PassageHit{i + 1, path, passages[i], 0};
    }
    return ranked;
}

// Left at its defaults when nothing could be made to fit; callers test `passages` for that.
struct FittedExcerpts
{
    QString text;
    QList<PassageHit> passages;
    int tokens = 0; // by the server's count when it gave one
};

// The chosen passages' framed text, no longer than `tokens` by the server's count: trimmed of
// its weakest passages when the first guess was too generous (a tokenizer may take more than
// one token for three characters).
QCoro::Task<FittedExcerpts> fitExcerpts(QList<PassageHit> ranked, QString title, int tokens, QString baseURL,
                                        QByteArray apiKey)
{
    // Only a first guess: 1000 tokens allow 3000 characters, and the count below corrects it.
    qsizetype characters = qsizetype(tokens) * briefingCharactersPerToken;
    for (int round = 0; round < 6 && characters > 0; ++round) {
        const QList<PassageHit> chosen = DocumentPrompt::choose(ranked, characters);
        if (chosen.isEmpty())
            break;
        const QString text = DocumentPrompt::excerpts(title, chosen);
        QCoro::Task<std::optional<int>> counting = ContextWindow::countText(text, baseURL, apiKey);
        const std::optional<int> counted = co_await std::move(counting);
        // Without an answer from the server, the length of the framed text divided by three stands
        // in for the count.
        const int used = counted.value_or(int(text.size() / briefingCharactersPerToken));
        if (used <= tokens)
            co_return FittedExcerpts{text, chosen, used};
        // Scales by the overshoot, then takes off another tenth. With 1000 tokens allowed, 3000
        // characters that cost 1500 tokens become 2000, then 1800. Since `used` is above `tokens`
        // here, each round shrinks the allowance. Multiplying first keeps the integer division
        // from losing precision.
        characters = characters * tokens / used * 9 / 10;
    }
    co_return FittedExcerpts{};
}

} // namespace

namespace DocumentBriefer {

QCoro::Task<DocumentBriefing> prepare(BriefingRequest request)
{
    DocumentBriefing briefing;
    briefing.attachments = request.attachments;
    // One budget for all the documents: what an earlier one takes is no longer there for the next.
    int room = request.roomTokens;
    QStringList parts;
    for (ChatAttachment &attachment : briefing.attachments) {
        // Attachments already handled are skipped, so they keep their state and their text is not
        // added again.
        if (!attachment.isDocument() || attachment.reading != ChatAttachment::Reading::Unread)
            continue;
        QCoro::Task<DocumentText> reading = DocumentReader::read(attachment.fileURL);
        const DocumentText text = co_await std::move(reading);
        // One unreadable document does not stop the others; a note in the text says why its
        // content is absent.
        if (text.problem) {
            attachment.reading = ChatAttachment::Reading::Failed;
            attachment.readSummary = *text.problem;
            parts << DocumentPrompt::unreadable(attachment.fileName, *text.problem);
            continue;
        }
        const QString whole = DocumentPrompt::whole(attachment.fileName, text);
        // Counted only when it may fit: a long book is not sent to the tokenizer for nothing.
        std::optional<int> tokens;
        // Assumes at most about five characters per token. With room for 4000 tokens, a text of
        // 20,004 characters is still counted and one of 20,005 is not.
        if (whole.size() / 5 <= room)
        {
            QCoro::Task<std::optional<int>> counting = ContextWindow::countText(whole, request.baseURL, request.apiKey);
            tokens = co_await std::move(counting);
        }
        // A text that was not counted has size / 5 above `room`, so the larger size / 3 normally
        // exceeds it as well and leads to excerpts. The cap keeps the conversion to int from
        // overflowing.
        const int wholeTokens = tokens.value_or(int(std::min<qsizetype>(whole.size() / briefingCharactersPerToken, 1 << 30)));
        if (wholeTokens <= room) {
            attachment.reading = ChatAttachment::Reading::Whole;
            attachment.readSummary = DocumentPrompt::withNote(DocumentPrompt::wholeSummary(text, wholeTokens), text);
            parts << whole;
            room -= wholeTokens;
            continue;
        }
        // Only this document is given up: the loop goes on, and a shorter one after it may still
        // fit whole.
        if (room < leastUsefulTokens) {
            attachment.reading = ChatAttachment::Reading::Failed;
            attachment.readSummary = QStringLiteral("non lu : plus de place dans le contexte");
            parts << DocumentPrompt::unreadable(attachment.fileName, QStringLiteral("trop long pour la place qui reste"));
            continue;
        }
        const QString path = attachment.fileURL;
        const QString question = request.question;
        // Splitting and indexing a long document run on the thread pool, so they do not block the
        // calling thread. The lambda captures copies, so the worker shares no variables with this
        // coroutine.
        const QFuture<QList<PassageHit>> ranking =
            QtConcurrent::run([text, path, question] { return rankPassages(text, path, question); });
        const QList<PassageHit> ranked = co_await ranking;
        QCoro::Task<FittedExcerpts> fitting = fitExcerpts(ranked, attachment.fileName, room, request.baseURL, request.apiKey);
        const FittedExcerpts excerpts = co_await std::move(fitting);
        attachment.reading = ChatAttachment::Reading::Excerpts;
        attachment.readSummary = DocumentPrompt::withNote(DocumentPrompt::excerptsSummary(text), text);
        if (!excerpts.passages.isEmpty()) {
            parts << excerpts.text;
            // Sources are added only together with their excerpts, so they name passages that are
            // in the text.
            briefing.sources << DocumentPrompt::sources(excerpts.passages);
            room -= excerpts.tokens;
        }
    }

    if (request.library && request.folderId > 0 && !request.question.trimmed().isEmpty()) {
        // The folder never gets more than `folderTokens`, however much room is left; below 256
        // tokens it is not searched.
        const int tokens = std::min(room, folderTokens);
        if (tokens >= leastUsefulTokens) {
            QCoro::Task<QList<PassageHit>> searching = request.library->search(request.question, request.folderId, 40);
            const QList<PassageHit> ranked = co_await std::move(searching);
            if (ranked.isEmpty()) {
                // States the lack of a match in the text itself, so the model can tell it from no
                // folder being consulted.
                parts << QStringLiteral("[Aucun passage du dossier « ") + request.folderName
                             + QStringLiteral(" » ne correspond à cette question.]");
            } else {
                QCoro::Task<FittedExcerpts> fitting = fitExcerpts(
                    ranked, QStringLiteral("vos documents (dossier « ") + request.folderName + QStringLiteral(" »)"),
                    tokens, request.baseURL, request.apiKey);
                const FittedExcerpts excerpts = co_await std::move(fitting);
                if (!excerpts.passages.isEmpty()) {
                    parts << excerpts.text;
                    briefing.sources << DocumentPrompt::sources(excerpts.passages);
                }
            }
        }
    }
    // Attachments come first, in their own order, then the folder, with a blank line between
    // parts.
    briefing.text = parts.join(QStringLiteral("\n\n"));
    co_return briefing;
}

} // namespace DocumentBriefer
