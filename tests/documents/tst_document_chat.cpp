// What a question sends with the files attached to it and with the conversation's folder,
// recorded by the stand-in llama-server: whole documents, passages chosen for the question,
// unreadable files, and the sources shown under the answer.
#include "FakeEngine.h"
#include "TestMain.h"

#include "chat/ChatService.h"
#include "chat/ChatSettings.h"
#include "chat/ConversationArchive.h"
#include "core/NotificationCenter.h"
#include "documents/DocumentLibrary.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "engine/ServerContract.h"
#include "skills/SkillStore.h"
#include "ui/chat/AttachmentPanel.h"
#include "ui/chat/ChatSession.h"
#include "ui/chat/ChatView.h"
#include "ui/chat/MessageBubble.h"
#include "ui/documents/DocumentsView.h"
#include "ui/kit/Elements.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

// What the tests share: a fake server, temporary directories, and the services a session reaches
// through `context`. Members are built in the order they are declared, so `fake` exists before
// `engine` takes its configuration and `files` before `library` gets its index path. `context`
// holds pointers to the members above it: a Fixture must stay where it was built and outlive the
// sessions and views made from it.
struct Fixture
{
    Fixture()
    {
        // This body runs after `engine` was built from fake.config(), yet still before a test
        // opens a session, so both values are in place when the model is loaded.
        fake.set("FAKE_LLAMA_REQUESTS_FILE", requests.filePath("requests.jsonl").toUtf8());
        fake.set("FAKE_LLAMA_REPLY", "D'après le document, oui.");
    }

    FakeEngine fake;
    QTemporaryDir requests;
    QTemporaryDir files;
    EngineManager engine{fake.config()};
    SkillStore skills;
    NotificationCenter notifications;
    ResourceGovernor resources;
    // The index lies beside the indexed folders, not inside them, so it does not add to the file
    // counts that the tests wait for.
    DocumentLibrary library{files.filePath("index.sqlite")};
    LocalModel model = FakeEngine::makeModel();
    AppContext context{.engine = &engine,
                       .skills = &skills,
                       .resources = &resources,
                       .documents = &library,
                       .notifications = &notifications};

    // Writes a file under the temporary directory and returns its path. The name may contain a
    // folder, as in "Maison/jardin.txt", which is created as needed. The file is closed on return,
    // so its content is on disk when the caller uses the path.
    QString write(const QString &name, const QByteArray &bytes)
    {
        const QString path = files.filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
        return path;
    }

    // Returns the messages of the latest request only. The record holds one JSON object per line;
    // the empty piece after the final newline is removed so that last() is a real request. With no
    // record yet the array is empty.
    QJsonArray sent() const
    {
        QFile file(requests.filePath("requests.jsonl"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> lines = file.readAll().split('\n');
        lines.removeAll(QByteArray());
        return lines.isEmpty() ? QJsonArray() : QJsonDocument::fromJson(lines.last()).object().value("messages").toArray();
    }
    int requestCount() const
    {
        QFile file(requests.filePath("requests.jsonl"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return int(file.readAll().count('\n'));
    }
};

// Asks one question as a user would and waits for the end of the answer. It returns false if the
// model is not loaded within 10 seconds or the answer takes more than 30. The last wait looks at
// isGenerating() straight after submit(), so it relies on submit() having already switched it on.
bool ask(ChatSession &session, const QString &question, const QStringList &files = {})
{
    if (!QTest::qWaitFor([&] { return session.phase() == ChatSession::Phase::Loaded; }, 10000))
        return false;
    session.addFiles(files);
    session.setInput(question);
    session.submit();
    return QTest::qWaitFor([&] { return !session.isGenerating(); }, 30000);
}

// A long manual: 60 numbered sections about other things, and one about the topic asked.
QByteArray longManual()
{
    QByteArray text;
    for (int i = 1; i <= 60; ++i) {
        text += "## Section " + QByteArray::number(i) + "\n\n";
        // The only section with the words of the question about the boiler. The others repeat
        // their sentence twelve times with their own number, so a test can also recognise a
        // passage from section 12.
        if (i == 37)
            text += "La chaudière à granulés se purge chaque automne : ouvrir la vanne rouge, attendre dix minutes.\n\n";
        else
            text += QByteArray("Texte de remplissage sans rapport avec la question, paragraphe numéro ")
                        .append(QByteArray::number(i))
                        .append(". ")
                        .repeated(12)
                    + "\n\n";
    }
    return text;
}

} // namespace

class DocumentChatTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs after each test, failed ones included, so what a session left in the support directory
    // does not reach the next one.
    void cleanup() { TestSupport::clearSupportDirectory(); }

    // A short file goes whole, framed and counted; the model is told to answer from it, and
    // the generic "you cannot see it" placeholder is gone.
    void shortDocumentGoesWhole()
    {
        Fixture f;
        const QString path = f.write("courses.txt", "Acheter du pain, des œufs et du café.\n");
        ChatSession session(f.model, f.context);
        session.appear();
        QVERIFY(ask(session, "Que dois-je acheter ?", {path}));
        const QJsonArray sent = f.sent();
        // The first message sent carries the instructions; with a readable document they are the
        // notice about documents.
        QCOMPARE(sent.first().toObject().value("content").toString(), ChatService::documentsNotice());
        const QString content = sent.last().toObject().value("content").toString();
        // The question comes first, then an empty line, then the framed text.
        QVERIFY2(content.startsWith("Que dois-je acheter ?\n\n[Document : courses.txt]\n"), qPrintable(content));
        QVERIFY(content.contains("Acheter du pain, des œufs et du café."));
        QVERIFY(content.endsWith("[Fin du document courses.txt]"));
        QVERIFY(!content.contains(ChatService::attachmentPlaceholder()));
        const ChatAttachment file = session.messages().first().attachments.first();
        QCOMPARE(file.reading, ChatAttachment::Reading::Whole);
        // Only the end is compared: the token count in front depends on the tokenizer.
        QVERIFY2(file.readSummary.endsWith(" jetons · lu en entier"), qPrintable(file.readSummary));
        // A document given whole is not cited passage by passage, so the answer has no sources.
        QVERIFY(session.messages().last().sources.isEmpty());

        // A legacy encoding that cannot be told apart: read, and the tile says it was a guess.
        const QString legacy = f.write("prix.txt", "Prix \xA6 5");
        // The file holds a lone byte 0xA6, which is not valid UTF-8, so another encoding has to be
        // chosen.
        QVERIFY(ask(session, "Et ce prix ?", {legacy}));
        // Index 2 is the second question: 0 and 1 are the first question and its answer.
        QVERIFY2(session.messages()[2].attachments.first().readSummary.endsWith(
                     " jetons · lu en entier · Encodage incertain : lu comme Windows-1252."),
                 qPrintable(session.messages()[2].attachments.first().readSummary));

        // The next question sends the same document again, from memory: nothing is re-read.
        QVERIFY(ask(session, "Et le café ?"));
        // Index 0 is the notice and 1 the first question, which has to be repeated word for word
        // in the history.
        QCOMPARE(f.sent()[1].toObject().value("content").toString(), content);
    }

    // A document too long for the context goes by passages: the one that answers is among them,
    // in reading order, the request stays within the context, and the answer cites it.
    void longDocumentGoesByPassages()
    {
        Fixture f;
        // Four copies of the manual make the document too long to go whole; section 37 then occurs
        // four times.
        const QString path = f.write("manuel.md", longManual().repeated(4));
        ChatSession session(f.model, f.context);
        session.appear();
        QVERIFY(ask(session, "Comment purger la chaudière ?", {path}));
        const QString content = f.sent().last().toObject().value("content").toString();
        QVERIFY2(content.contains("[Extraits de manuel.md, choisis pour cette question]"), qPrintable(content.left(300)));
        // These words stand in section 37 only, so their presence shows that the right passage was
        // chosen.
        QVERIFY(content.contains("ouvrir la vanne rouge"));
        // Less than half of the document is sent, which a whole document would fail.
        QVERIFY(content.size() < longManual().size() * 4 / 2);
        // One token per word on the stand-in: well within the room left for the answer.
        QVERIFY(content.split(' ').size() < ServerContract::contextSize);
        const ChatMessage &question = session.messages().first();
        QCOMPARE(question.attachments.first().reading, ChatAttachment::Reading::Excerpts);
        QCOMPARE(question.attachments.first().readSummary, QStringLiteral("lu par extraits"));
        const QList<ChatSource> sources = session.messages().last().sources;
        QVERIFY(!sources.isEmpty());
        // The heading of a source comes from the Markdown title above the passage, here "##
        // Section 37".
        QVERIFY(std::any_of(sources.begin(), sources.end(), [](const ChatSource &s) { return s.heading == "Section 37"; }));
        QVERIFY(ChatSource::line(sources).startsWith("Sources : manuel.md"));
    }

    void unreadableDocumentSaysWhy()
    {
        Fixture f;
        // The file starts like a PDF but has none of the structure needed to read it.
        const QString path = f.write("rapport.pdf", "%PDF-1.7\n ceci n'est pas un PDF complet");
        ChatSession session(f.model, f.context);
        session.appear();
        QVERIFY(ask(session, "Résume le rapport.", {path}));
        const ChatAttachment file = session.messages().first().attachments.first();
        QCOMPARE(file.reading, ChatAttachment::Reading::Failed);
        QVERIFY(!file.readSummary.isEmpty());
        const QString content = f.sent().last().toObject().value("content").toString();
        // The reason shown on the tile is also the one given to the model, so the two cannot tell
        // different stories.
        QVERIFY2(content.contains("[Document : rapport.pdf — illisible : " + file.readSummary + "]"), qPrintable(content));
        QVERIFY(!content.contains(ChatService::attachmentPlaceholder()));
    }

    // Pictures and sounds are not documents: they keep today's placeholder.
    void soundKeepsThePlaceholder()
    {
        Fixture f;
        const QString path = f.write("note.mp3", "ID3");
        ChatSession session(f.model, f.context);
        session.appear();
        QVERIFY(ask(session, "Écoute.", {path}));
        // With no readable document attached, the notice is the text-only one instead of the one
        // about documents.
        QCOMPARE(f.sent().first().toObject().value("content").toString(), ChatService::textOnlyNotice());
        QCOMPARE(f.sent().last().toObject().value("content").toString(),
                 "Écoute.\n\n" + ChatService::attachmentPlaceholder());
    }

    // A folder chosen for the conversation: each question brings its best passages, the answer
    // cites them under it, and each citation opens its file at its page.
    void folderPassagesAndSources()
    {
        Fixture f;
        // Both files are written before the folder is added, so the count of two awaited below
        // means that indexing has covered them.
        f.write("Maison/chauffage.md", longManual());
        f.write("Maison/jardin.txt", "Tailler les rosiers en mars.\n");
        f.library.start();
        f.library.addFolder(f.files.filePath("Maison"));
        // The folder appears in the list some time after addFolder(); until then first() has
        // nothing to return.
        QVERIFY(QTest::qWaitFor([&] { return f.library.folders().size() == 1; }, 5000));
        // Being idle is not enough, since the library may also be idle before the work begins. The
        // file count tells the two apart.
        QVERIFY(QTest::qWaitFor([&] { return f.library.isIdle() && f.library.folders().first().indexed.files == 2; }, 20000));

        ChatView view(f.model, f.context);
        view.resize(900, 700);
        view.show();
        view.session()->setDocumentFolder(f.library.folders().first().indexed.id);
        QVERIFY(ask(*view.session(), "Quand tailler les rosiers ?"));
        const QString content = f.sent().last().toObject().value("content").toString();
        QVERIFY2(content.contains("[Extraits de vos documents (dossier « Maison »), choisis pour cette question]"),
                 qPrintable(content.left(300)));
        QVERIFY(content.contains("— jardin.txt —\nTailler les rosiers en mars."));
        // The manual shares no telling word with this question, so the garden file is the only
        // source.
        QCOMPARE(ChatSource::line(view.session()->messages().last().sources), QStringLiteral("Sources : jardin.txt"));
        // One bubble for the question and one for the answer. The view may create them after ask()
        // has returned, hence the retry.
        QTRY_VERIFY(view.findChildren<MessageBubble *>().size() == 2);
        MessageBubble *answer = view.findChildren<MessageBubble *>().last();
        QTRY_VERIFY(answer->sourcesLabel()->isVisible());
        // The accessible name is the plain line, while the text holds links. The link target "0"
        // is the position of the source in the list, not a path.
        QCOMPARE(answer->sourcesLabel()->accessibleName(), QStringLiteral("Sources : jardin.txt"));
        QVERIFY(answer->sourcesLabel()->text().contains("<a href=\"0\">jardin.txt</a>"));

        // A question without any matching passage says so rather than sending nothing.
        QVERIFY(ask(*view.session(), "ornithorynque ?"));
        QVERIFY(f.sent().last().toObject().value("content").toString().contains(
            "[Aucun passage du dossier « Maison » ne correspond à cette question.]"));
    }

    // A tokenizer that takes more tokens than three characters each (here one-letter words, one
    // token each on the stand-in): the file's passages and the folder's together still leave
    // the answer its room.
    void denseTextStaysWithinTheContext()
    {
        // Each paragraph has 3 x 60 = 180 one-letter words in 360 characters, about two characters
        // a token. An estimate of three characters a token would count 120 and send too much.
        Fixture f;
        QByteArray dense;
        for (int paragraph = 0; paragraph < 400; ++paragraph)
            dense += QByteArray("x y z ").repeated(60) + "chaudiere " + QByteArray::number(paragraph) + "\n\n";
        const QString path = f.write("dense.txt", dense);
        // The folder gets half of the same text, so both the attached file and the folder have
        // more matching passages than there is room for.
        f.write("Dossier/autre.txt", dense.left(dense.size() / 2));
        f.library.start();
        f.library.addFolder(f.files.filePath("Dossier"));
        QVERIFY(QTest::qWaitFor([&] { return f.library.folders().size() == 1; }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return f.library.isIdle() && f.library.folders().first().indexed.files == 1; }, 20000));
        ChatSession session(f.model, f.context);
        session.setDocumentFolder(f.library.folders().first().indexed.id);
        session.appear();
        QVERIFY(ask(session, "chaudiere ?", {path}));
        // Words stand for tokens here, and the messages are added up together, because the notice
        // and the history use the same context as the passages.
        qsizetype words = 0;
        for (const QJsonValue &message : f.sent())
            words += message.toObject().value("content").toString().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts).size();
        // What remains of the context after the request must still hold an answer of maxTokens.
        QVERIFY2(words <= ServerContract::contextSize - ChatService::maxTokens, qPrintable(QString::number(words)));
        // The limit must not be met by leaving the folder out altogether.
        QVERIFY(f.sent().last().toObject().value("content").toString().contains("[Extraits de vos documents"));
    }

    void pageCommands_data()
    {
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<QStringList>("command");
        // The "--" ends the options, so what follows is taken as a file even if it starts with a
        // dash.
        QTest::newRow("Evince") << "org.gnome.Evince.desktop"
                                << QStringList{"evince", "--page-index=12", "--", "/d/-r.pdf"};
        QTest::newRow("Okular") << "okularApplication_pdf.desktop"
                                << QStringList{"okular", "--page", "12", "--", "/d/-r.pdf"};
        // The empty list stands for "no command": pageCommand() returns nothing for a viewer it
        // does not know.
        QTest::newRow("unknown viewer") << "firefox.desktop" << QStringList{};
    }
    void pageCommands()
    {
        QFETCH(QString, desktop);
        QFETCH(QStringList, command);
        QCOMPARE(AttachmentPanel::pageCommand(desktop, "/d/-r.pdf", 12).value_or(QStringList{}), command);
        // Page 0 means that there is no page to open, so even a known viewer gets no command.
        QVERIFY(!AttachmentPanel::pageCommand(desktop, "/d/-r.pdf", 0));
    }

    // Editing the question reads its files again (the passages depend on the question), and a
    // kept conversation keeps what the model was given and its sources.
    void editAndKeep()
    {
        Fixture f;
        // Switched on before the question is asked, so that the exchange is there to be listed
        // from the archive.
        ChatSettings::setKeepsConversations(true);
        const QString path = f.write("manuel.md", longManual().repeated(4));
        ChatSession session(f.model, f.context);
        session.appear();
        QVERIFY(ask(session, "Comment purger la chaudière ?", {path}));
        // Both messages are copied, because the edit further down replaces them in the session.
        const ChatMessage question = session.messages().first();
        const ChatMessage answer = session.messages().last();
        const QList<KeptConversation> kept = ConversationArchive::list(f.model.id);
        QCOMPARE(kept.size(), 1);
        // The archive keeps the text the model was given, not just the file names, so a reopened
        // conversation has the same passages.
        QCOMPARE(kept.first().messages.first().documents, question.documents);
        QCOMPARE(kept.first().messages.first().attachments.first().readSummary, question.attachments.first().readSummary);
        QCOMPARE(kept.first().messages.last().sources, answer.sources);

        session.editLastMessage();
        // The file returns to the pending ones as unread: its old passages were chosen for the old
        // question.
        QCOMPARE(session.pendingFiles().first().reading, ChatAttachment::Reading::Unread);
        // No files are passed; the one put back by the edit goes with the new question.
        QVERIFY(ask(session, "Section 12 ?"));
        const QString content = f.sent().last().toObject().value("content").toString();
        QVERIFY(content.startsWith("Section 12 ?\n\n[Extraits de manuel.md"));
        // The filler sentence of section 12, so the passages were chosen again for the new text.
        QVERIFY(content.contains("numéro 12."));
        QCOMPARE(session.messages().first().attachments.first().reading, ChatAttachment::Reading::Excerpts);
        // Compared with the copy taken before the edit.
        QVERIFY(session.messages().first().documents != question.documents);
    }

    // The sheet says which search questions get: by words, pointing at the Boutique's embedding
    // model, or hybrid with the installed one's name.
    void sheetSaysWhichSearch()
    {
        Fixture f;
        DocumentsView view(f.context);
        // Nothing has set an embedding model yet, so the sheet describes the search by words.
        QCOMPARE(view.noteLabel()->text(),
                 QStringLiteral("Recherche par mots : chaque question retrouve les passages qui contiennent ses mots, "
                                "sans tenir compte des majuscules, des accents, des élisions (l', d', qu') ni des "
                                "pluriels. Une recherche sémantique trouverait aussi les passages qui disent la même "
                                "chose avec d'autres mots : elle demande un modèle d'embeddings, comme « Qwen3 "
                                "Embedding 0.6B » que propose la Boutique."));
        LocalModel curated;
        curated.id = QStringLiteral("Qwen/Qwen3-Embedding-0.6B-GGUF");
        // The sheet shows this model as « Qwen3 Embedding 0.6B », the same name that the
        // word-search note gives for the Boutique, rather than the display name set here.
        curated.displayName = QStringLiteral("Qwen3-Embedding-0.6B-GGUF");
        curated.fileName = QStringLiteral("Qwen3-Embedding-0.6B-Q8_0.gguf");
        f.library.setEmbeddingModel(curated);
        // Read straight after the change, without a wait, so the sheet has to follow the library
        // at once.
        QVERIFY(view.noteLabel()->text().startsWith(
            QStringLiteral("Recherche hybride, par mots et par sens, avec « Qwen3 Embedding 0.6B » : chaque question")));
        // The copy keeps the first model's file name, so the name expected below cannot have been
        // taken from the file.
        LocalModel other = curated;
        other.id = QStringLiteral("nomic-ai/nomic-embed-text-v1.5-GGUF");
        // For this model the note shows the display name without its "-GGUF" ending, hyphens kept.
        other.displayName = QStringLiteral("nomic-embed-text-v1.5-GGUF");
        f.library.setEmbeddingModel(other);
        QVERIFY(view.noteLabel()->text().contains(QStringLiteral("avec « nomic-embed-text-v1.5 » :")));
        // Taking the model away must bring the word-search text back in a sheet that is already
        // open.
        f.library.setEmbeddingModel(std::nullopt);
        QVERIFY(view.noteLabel()->text().startsWith(QStringLiteral("Recherche par mots : ")));
    }
};

NIMBREL_TEST_GUI_MAIN(DocumentChatTest)
#include "tst_document_chat.moc"
