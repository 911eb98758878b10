// The chat screen against the stand-in llama-server: sending, stopping, error suffixes,
// skills, attachments, full power, and the incremental Markdown rendering it relies on.
#include "FakeEngine.h"
#include "TestMain.h"

#include "catalogue/ModelStore.h"
#include "chat/SpeechInputController.h"
#include "core/NotificationCenter.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "skills/SkillStore.h"
#include "ui/chat/AttachmentPanel.h"
#include "ui/chat/AttachmentViews.h"
#include "ui/chat/ChatControls.h"
#include "ui/chat/ChatSession.h"
#include "ui/chat/ChatView.h"
#include "ui/chat/MarkdownView.h"
#include "ui/chat/MessageBubble.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Theme.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextTable>
#include <QTimer>

#include <csignal>
#include <memory>

namespace {

// The shared objects a chat screen reads, over the stand-in server.
struct Fixture
{
    Fixture() { fake.set("FAKE_LLAMA_REQUESTS_FILE", requests.filePath("requests.jsonl").toUtf8()); }

    FakeEngine fake;
    QTemporaryDir requests;
    EngineManager engine{fake.config()};
    SkillStore skills;
    NotificationCenter notifications;
    ResourceGovernor resources;
    LocalModel model = FakeEngine::makeModel();
    AppContext context{.engine = &engine, .skills = &skills, .resources = &resources, .notifications = &notifications};

    std::unique_ptr<ChatView> open()
    {
        auto view = std::make_unique<ChatView>(model, context);
        view->resize(900, 700);
        view->show();
        return view;
    }
};

bool waitLoaded(ChatView &view)
{
    return QTest::qWaitFor([&] { return view.session()->phase() == ChatSession::Phase::Loaded; }, 10000);
}

bool waitIdle(ChatSession &session)
{
    return QTest::qWaitFor([&] { return !session.isGenerating(); }, 10000);
}

QJsonArray sentMessages(const Fixture &f)
{
    QFile file(f.requests.filePath("requests.jsonl"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> documents = file.readAll().split('\n');
    documents.removeAll(QByteArray());
    return documents.isEmpty() ? QJsonArray()
                               : QJsonDocument::fromJson(documents.last()).object().value("messages").toArray();
}

} // namespace

class TestChatView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { TestSupport::clearSupportDirectory(); }

    void sendingStreamsTheAnswerIntoItsBubble()
    {
        Fixture f;
        f.fake.set("FAKE_LLAMA_REPLY", "Bonjour ! Voici **du gras**.");
        f.fake.set("FAKE_LLAMA_TIMINGS", R"({"predicted_n": 12, "predicted_per_second": 42.34})");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        QCOMPARE(view->statusPill()->text(), QStringLiteral("Prêt"));
        QVERIFY(view->trashButton()->isHidden());

        QTest::keyClicks(view->field(), "Salut");
        QVERIFY(view->session()->canSend());
        QTest::keyClick(view->field(), Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(view->session()->isGenerating());
        QVERIFY(f.resources.isActive());
        QCOMPARE(view->statusPill()->text(), QStringLiteral("Pleine puissance"));
        QVERIFY(!view->trashButton()->isEnabled());
        QVERIFY(waitIdle(*view->session()));
        QVERIFY(!f.resources.isActive());

        const QList<ChatMessage> &messages = view->session()->messages();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0].content, QStringLiteral("Salut"));
        QCOMPARE(messages[1].content, QStringLiteral("Bonjour ! Voici **du gras**."));
        QTRY_COMPARE(view->bubbles().size(), 2);
        QTRY_COMPARE(view->bubbles()[1]->content(), messages[1].content);
        QCOMPARE(view->session()->statistics(messages[1].id), QStringLiteral("42,3 jetons/s · 12 jetons"));
        QVERIFY(view->trashButton()->isVisible() && view->trashButton()->isEnabled());
        QCOMPARE(view->field()->toPlainText(), QString());

        // The history sent holds the user message and never the empty placeholder.
        const QJsonArray sent = sentMessages(f);
        QCOMPARE(sent.last().toObject().value("role").toString(), QStringLiteral("user"));
        QCOMPARE(sent.last().toObject().value("content").toString(), QStringLiteral("Salut"));
    }

    void whatIsSent_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<bool>("sends");
        QTest::addColumn<QString>("content");
        QTest::newRow("text") << "  Bonjour  \n" << false << true << "Bonjour";
        QTest::newRow("whitespace only") << " \n\t " << false << false << "";
        QTest::newRow("attachments only") << "   " << true << true << "";
        QTest::newRow("line breaks kept") << "a\n\nb" << false << true << "a\n\nb";
    }

    void whatIsSent()
    {
        QFETCH(QString, input);
        QFETCH(bool, withFile);
        QFETCH(bool, sends);
        QFETCH(QString, content);
        Fixture f;
        QTemporaryDir dir;
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        ChatSession *session = view->session();
        session->setInput(input);
        if (withFile) {
            const QString path = dir.filePath("notes.txt");
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
            file.close();
            session->addFiles({path});
        }
        QCOMPARE(session->canSend(), sends);
        session->submit();
        QCOMPARE(session->messages().isEmpty(), !sends);
        if (sends) {
            QCOMPARE(session->messages()[0].content, content);
            QCOMPARE(session->messages()[0].attachments.size(), withFile ? 1 : 0);
            QVERIFY(session->pendingFiles().isEmpty());
            QVERIFY(waitIdle(*session));
        }
    }

    void stoppingKeepsThePartialAnswerWithoutSuffix()
    {
        Fixture f;
        f.fake.set("FAKE_LLAMA_REPLY", "un deux trois quatre cinq six sept huit neuf dix onze douze");
        f.fake.set("FAKE_LLAMA_CHUNK_DELAY_MS", "150");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        view->session()->setInput("Compte");
        view->session()->submit();
        QVERIFY(QTest::qWaitFor([&] { return !view->session()->messages().last().content.isEmpty(); }, 10000));
        // The same shortcut stops the answer.
        QTest::keyClick(view->field(), Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(!view->session()->isGenerating());
        const QString partial = view->session()->messages().last().content;
        QTRY_VERIFY(!f.resources.isActive());
        QTest::qWait(400);
        QCOMPARE(view->session()->messages().last().content, partial);
        QVERIFY(!partial.contains(QStringLiteral("Erreur")));
        QVERIFY(partial.size() < QStringLiteral("un deux trois quatre cinq six sept huit neuf dix onze douze").size());
    }

    void refusedAnswerEndsWithTheErrorSuffix()
    {
        Fixture f;
        f.fake.set("FAKE_LLAMA_STATUS", "503");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        view->session()->setInput("Question");
        view->session()->submit();
        QVERIFY(waitIdle(*view->session()));
        const QString answer = view->session()->messages().last().content;
        QVERIFY2(answer.contains(QStringLiteral("\n\n— (Erreur : ")), qPrintable(answer));
        QVERIFY(answer.endsWith(QLatin1Char(')')));
        QVERIFY(!f.resources.isActive());
        // The conversation stays usable, and the error text goes back with the history.
        view->session()->setInput("Encore");
        QVERIFY(view->session()->canSend());
    }

    // The server killed while the chat is ready, or in the middle of an answer: the answer
    // ends with the error suffix, the chat says why and offers "Relancer", and the next send
    // starts the server again before its message goes.
    void serverKilled_data()
    {
        QTest::addColumn<bool>("midAnswer");
        QTest::newRow("while ready") << false;
        QTest::newRow("in the middle of an answer") << true;
    }

    void serverKilled()
    {
        QFETCH(bool, midAnswer);
        Fixture f;
        f.fake.set("FAKE_LLAMA_REPLY", "Une réponse qui prend son temps pour arriver mot après mot jusqu'au bout.");
        f.fake.set("FAKE_LLAMA_CHUNK_DELAY_MS", "150");
        f.fake.set("FAKE_LLAMA_CHUNKED", "1");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        if (midAnswer) {
            view->session()->setInput("Question");
            view->session()->submit();
            QTRY_VERIFY_WITH_TIMEOUT(view->session()->messages().last().content.startsWith(QStringLiteral("Une")), 5000);
        }
        ::kill(pid_t(f.fake.pids().value(0)), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(view->shownState(), QStringLiteral("failed"), 1000);
        QCOMPARE(view->retryButton()->text(), QStringLiteral("Relancer"));
        QVERIFY(view->session()->failureMessage().startsWith(QStringLiteral("Le moteur s'est arrêté de façon inattendue")));
        if (midAnswer) {
            QVERIFY(waitIdle(*view->session()));
            const QString answer = view->session()->messages().last().content;
            QVERIFY2(answer.startsWith(QStringLiteral("Une")) && answer.contains(QStringLiteral("\n\n— (Erreur : ")),
                     qPrintable(answer));
            QVERIFY(!f.resources.isActive());
        }

        const int before = int(view->session()->messages().size());
        view->session()->setInput("Encore");
        QVERIFY(view->session()->canSend());
        QTest::keyClick(view->field(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(view->shownState(), QStringLiteral("conversation"), 10000);
        QCOMPARE(f.fake.pids().size(), 2);
        QTRY_COMPARE(view->session()->messages().size(), before + 2);
        QVERIFY(waitIdle(*view->session()));
        QCOMPARE(view->session()->messages().last().content,
                 QStringLiteral("Une réponse qui prend son temps pour arriver mot après mot jusqu'au bout."));
        QCOMPARE(view->retryButton()->text(), QStringLiteral("Réessayer"));
    }

    void leavingMidAnswerReleasesFullPower()
    {
        Fixture f;
        f.fake.set("FAKE_LLAMA_REPLY", "un deux trois quatre cinq six sept huit neuf dix");
        f.fake.set("FAKE_LLAMA_CHUNK_DELAY_MS", "300");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        view->session()->setInput("Salut");
        view->session()->submit();
        QVERIFY(f.resources.isActive());
        QTest::qWait(100);
        view.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!f.resources.isActive(), 5000);
        QTest::qWait(700); // later fragments find nothing to write into
    }

    void skillMenuTogglesAndPrompts()
    {
        Fixture f;
        Skill writer;
        writer.name = QStringLiteral("Rédacteur");
        writer.role = QStringLiteral("Tu écris des textes clairs.");
        Skill empty;
        empty.name = QStringLiteral("Vide");
        f.skills.add(empty);
        f.skills.add(writer);
        auto view = f.open();
        QVERIFY(waitLoaded(*view));

        QWidget menuParent;
        auto actionNamed = [&](const QString &name) {
            for (QAction *action : view->skillMenuActions(&menuParent))
                if (action->text() == name)
                    return action;
            return static_cast<QAction *>(nullptr);
        };
        QVERIFY(!actionNamed("Aucune")->icon().isNull()); // checked while none is active
        actionNamed(QStringLiteral("Rédacteur"))->trigger();
        QCOMPARE(f.skills.activeSkillID(), std::optional<QUuid>(writer.id));
        QVERIFY(actionNamed("Aucune")->icon().isNull());
        // Choosing the active skill again deactivates it.
        actionNamed(QStringLiteral("Rédacteur"))->trigger();
        QCOMPARE(f.skills.activeSkillID(), std::nullopt);

        // An active skill's prompt goes first; an empty prompt sends no system message of ours.
        f.skills.setActive(writer, true);
        view->session()->setInput("Un texte");
        view->session()->submit();
        QVERIFY(waitIdle(*view->session()));
        QJsonArray sent = sentMessages(f);
        QCOMPARE(sent.first().toObject().value("role").toString(), QStringLiteral("system"));
        QVERIFY(sent.first().toObject().value("content").toString().startsWith(writer.systemPrompt()));

        f.skills.setActive(empty, true);
        view->session()->setInput("Autre");
        view->session()->submit();
        QVERIFY(waitIdle(*view->session()));
        sent = sentMessages(f);
        QVERIFY(!sent.first().toObject().value("content").toString().contains(QStringLiteral("Vide")));
        QVERIFY(!sent.first().toObject().value("content").toString().startsWith(writer.systemPrompt()));
    }

    void noSkillsShowsTheHint()
    {
        Fixture f;
        auto view = f.open();
        QWidget menuParent;
        const QList<QAction *> actions = view->skillMenuActions(&menuParent);
        QCOMPARE(actions.last()->text(), QStringLiteral("Crée une compétence dans l'onglet Compétences."));
        QVERIFY(!actions.last()->isEnabled());
    }

    void visionWarningFollowsImagesAndVision()
    {
        Fixture f;
        QTemporaryDir dir;
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        QVERIFY(view->visionWarning()->isHidden());
        const QString image = dir.filePath("photo.png");
        QImage(4, 4, QImage::Format_RGB32).save(image);
        view->session()->addFiles({image});
        QVERIFY(view->visionWarning()->isVisible());
        QVERIFY(view->pendingRow()->isVisible());
        view->session()->removeFile(view->session()->pendingFiles().first().id);
        QVERIFY(view->visionWarning()->isHidden());
        QVERIFY(view->pendingRow()->isHidden());
    }

    void modelFailures_data()
    {
        QTest::addColumn<QByteArray>("health");
        QTest::addColumn<bool>("deleteFile");
        QTest::addColumn<QString>("state");
        QTest::newRow("file missing") << QByteArray("ok") << true << "missing";
        QTest::newRow("server exits") << QByteArray("exit") << false << "failed";
    }

    void modelFailures()
    {
        QFETCH(QByteArray, health);
        QFETCH(bool, deleteFile);
        QFETCH(QString, state);
        Fixture f;
        f.fake.set("FAKE_LLAMA_HEALTH", health);
        if (deleteFile)
            QFile::remove(f.model.fileURL());
        auto view = f.open();
        QTRY_COMPARE_WITH_TIMEOUT(view->shownState(), state, 15000);
        QCOMPARE(view->composer()->isVisible(), state == QLatin1String("failed"));
        if (state == QLatin1String("failed")) {
            QCOMPARE(view->statusPill()->text(), QStringLiteral("Erreur"));
            QVERIFY(!view->session()->failureMessage().isEmpty());
            QVERIFY(!view->sendButton()->isEnabled());
        }
    }

    // The conversation follows a growing answer while the user is at its end; scrolled up to
    // read, the user is left there; a message sent brings the end back.
    void scrollingUpStopsFollowingTheAnswer()
    {
        Fixture f;
        QStringList lines;
        for (int i = 0; i < 200; ++i) // streamed over 6 s: time to scroll up while it grows
            lines << QStringLiteral("Ligne %1.\n\n").arg(i);
        const QJsonArray replies{QJsonObject{{"reply", lines.join(' ')}, {"delayMs", 8}},
                                 QJsonObject{{"reply", "D'accord."}, {"delayMs", 5}}};
        QFile script(f.requests.filePath("replies.json"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QJsonDocument(replies).toJson());
        script.close();
        f.fake.set("FAKE_LLAMA_REPLIES_FILE", script.fileName().toUtf8());
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        QScrollBar *bar = view->conversation()->verticalScrollBar();
        const auto send = [&](const QString &text) {
            view->session()->setInput(text);
            view->session()->submit();
        };

        send("Écris beaucoup");
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() > 300, 10000); // following the answer
        QVERIFY(view->session()->isGenerating());
        bar->setValue(0); // the user scrolls up to read
        const int reached = bar->maximum();
        QTRY_VERIFY_WITH_TIMEOUT(!view->session()->isGenerating(), 30000);
        QTest::qWait(300);
        QVERIFY(bar->maximum() > reached);
        QCOMPARE(bar->value(), 0);

        send("Encore");
        QVERIFY(waitIdle(*view->session()));
        QTRY_COMPARE(bar->value(), bar->maximum());
    }

    void dictationJoinsTheInputWithOneSpace()
    {
        Fixture f;
        auto view = f.open();
        ChatSession *session = view->session();
        session->appendDictation("Bonjour");
        QCOMPARE(session->input(), QStringLiteral("Bonjour"));
        session->appendDictation("le monde");
        QCOMPARE(session->input(), QStringLiteral("Bonjour le monde"));
        QCOMPARE(view->field()->toPlainText(), QStringLiteral("Bonjour le monde"));
        // Without a recogniser, the microphone says why, until the next try.
        session->toggleSpeech();
        QVERIFY(session->speech()->errorMessage().startsWith(QStringLiteral("Reconnaissance vocale")));
        QTRY_VERIFY(view->dictationError()->isVisible());
        QVERIFY(view->dictationSettingsButton()->isHidden()); // no model to choose
    }

    // The dictation settings beside the mic offer the recogniser's models, the chosen one checked.
    void dictationSettingsChooseTheModel()
    {
        class Recognizer final : public SpeechRecognizer
        {
        public:
            void requestAuthorization(std::function<void(bool)> answer) override { answer(true); }
            bool isAvailable(const QLocale &) const override { return true; }
            void startSession(const QLocale &, Mode, Handlers) override {}
            void appendAudio(const QList<float> &) override {}
            void stopSession() override {}
            QList<ModelOption> modelOptions() const override
            {
                return {{"base", "Rapide : base (60 Mo)", "vite"}, {"small", "Précis : small (190 Mo)", "mieux"}};
            }
            QString modelChoice() const override { return chosen; }
            void setModelChoice(const QString &id) override { chosen = id; }
            QString chosen = "base";
        };
        SpeechBackends::defaults().recognizer = [] { return std::make_unique<Recognizer>(); };
        const auto reset = qScopeGuard([] { SpeechBackends::defaults() = {}; });
        Fixture f;
        auto view = f.open();
        NimbrelButton *settings = view->dictationSettingsButton();
        QTRY_VERIFY_WITH_TIMEOUT(settings->isVisible(), 15000); // with the composer, once the model is loaded
        QStringList shown;
        QTimer::singleShot(0, this, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            QVERIFY(menu);
            if (const QString directory = qEnvironmentVariable("NIMBREL_TEST_GRAB_DIR"); !directory.isEmpty())
                menu->grab().save(directory + QStringLiteral("/dictation-menu.png"));
            QAction *small = nullptr;
            for (QAction *action : menu->actions()) {
                if (action->isSeparator() && action->text().isEmpty())
                    continue;
                shown << action->text() + (action->isChecked() ? " ✓" : "");
                if (action->text().startsWith("Précis"))
                    small = action;
            }
            menu->close();
            QVERIFY(small);
            small->trigger();
        });
        settings->click();
        QCOMPARE(shown, (QStringList{"Modèle de reconnaissance vocale", "Rapide : base (60 Mo) ✓", "Précis : small (190 Mo)",
                                     "Téléchargé une fois à la première dictée, puis tout reste sur cet ordinateur."}));
        QCOMPARE(view->session()->speech()->modelChoice(), QStringLiteral("small"));
    }

    void attachmentPanelFilters_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("filters");
        QTest::newRow("image") << int(ChatAttachment::Kind::Image) << QStringList{"image/*"};
        QTest::newRow("video") << int(ChatAttachment::Kind::Video) << QStringList{"video/*"};
        QTest::newRow("audio") << int(ChatAttachment::Kind::Audio) << QStringList{"audio/*"};
        QTest::newRow("file") << int(ChatAttachment::Kind::File) << QStringList{};
    }

    void attachmentPanelFilters()
    {
        QFETCH(int, kind);
        QFETCH(QStringList, filters);
        QCOMPARE(AttachmentPanel::mimeTypeFilters(ChatAttachment::Kind(kind)), filters);
    }

    void stableLength_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("stable");
        QTest::newRow("one open paragraph") << "Bonjour" << 0;
        QTest::newRow("finished paragraph") << "Un.\n\nDeux" << 5;
        QTest::newRow("blank line in code") << "```\na\n\nb" << 0;
        QTest::newRow("after a closed fence") << "```\na\n\nb\n```\n\nSuite" << 14;
        QTest::newRow("last line unfinished") << "Un.\n\n" << 5;
    }

    void stableLength()
    {
        QFETCH(QString, text);
        QFETCH(int, stable);
        QCOMPARE(MarkdownView::stableLength(text), qsizetype(stable));
    }

    void incrementalRenderingMatchesAWholeRendering()
    {
        const QString answer = QStringLiteral(
            "# Titre\n\nUn paragraphe avec **gras** et `code`.\n\n- un\n- deux\n\n```cpp\nint main()\n{\n\n    "
            "return 0;\n}\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nFin *ici*.");
        MarkdownView growing(MarkdownView::Format::Markdown);
        for (int i = 1; i <= answer.size(); i += 3)
            growing.setSource(answer.left(i));
        growing.setSource(answer);
        MarkdownView whole(MarkdownView::Format::Markdown);
        whole.setSource(answer);
        QCOMPARE(growing.document()->toPlainText(), whole.document()->toPlainText());
        QCOMPARE(growing.document()->blockCount(), whole.document()->blockCount());
        // A rewritten text (not a continuation) renders anew.
        growing.setSource(QStringLiteral("Autre"));
        QCOMPARE(growing.document()->toPlainText(), QStringLiteral("Autre"));
    }

    // A table after a code block: Qt's reader opens its first cell with an empty line, which
    // would drop the first header below its neighbours; the header row is bold either way.
    void tableHeadersShareOneLine()
    {
        MarkdownView view(MarkdownView::Format::Markdown);
        view.setSource(QStringLiteral("```\ncode\n```\n\n| Région | Ventes |\n|---|---|\n| Nord | 1 |\n\nFin"));
        QTextTable *table = nullptr;
        for (QTextBlock block = view.document()->begin(); block.isValid() && !table; block = block.next())
            table = QTextCursor(block).currentTable();
        QVERIFY(table);
        for (int column = 0; column < table->columns(); ++column) {
            const QTextTableCell cell = table->cellAt(0, column);
            QCOMPARE(cell.firstCursorPosition().block(), cell.lastCursorPosition().block());
            QCOMPARE(cell.firstCursorPosition().block().text(), column == 0 ? QStringLiteral("Région") : QStringLiteral("Ventes"));
            QTextCursor inside = cell.lastCursorPosition();
            QCOMPARE(inside.charFormat().fontWeight(), int(QFont::Bold));
        }
    }

    // A whole conversation drawn in both appearances; with NIMBREL_TEST_GRAB_DIR set the
    // pictures are kept there for a look.
    void rendersAConversation_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void rendersAConversation()
    {
        QFETCH(bool, dark);
        Theme::setAppearance(dark ? Appearance::Dark : Appearance::Light);
        Fixture f;
        QTemporaryDir dir;
        f.fake.set("FAKE_LLAMA_REPLY",
                   "Voici **trois** idées :\n\n1. Une liste\n2. Avec `du code`\n\n```cpp\nint main() { return 0; }\n```"
                   "\n\nEt un dernier paragraphe, assez long pour passer à la ligne dans la bulle de réponse "
                   "sans rien couper ni déborder.");
        auto view = f.open();
        view->resize(1000, 720);
        QVERIFY(waitLoaded(*view));
        const QString image = dir.filePath("capture d'écran.png");
        QImage picture(320, 200, QImage::Format_RGB32);
        picture.fill(QColor(120, 140, 220));
        picture.save(image);
        view->session()->setInput("Peux-tu m'aider à organiser mes idées pour une présentation sur la vie privée ?");
        view->session()->addFiles({image, dir.filePath("rapport annuel très détaillé.pdf")});
        view->session()->submit();
        QVERIFY(waitIdle(*view->session()));
        view->session()->addFiles({image});
        QTest::qWait(100);
        const QImage shot = view->grab().toImage();
        QVERIFY(!shot.isNull());
        if (qEnvironmentVariableIsSet("NIMBREL_TEST_GRAB_DIR"))
            shot.save(QDir(qEnvironmentVariable("NIMBREL_TEST_GRAB_DIR"))
                          .filePath(dark ? "chat-dark.png" : "chat-light.png"));
        Theme::setAppearance(Appearance::Light);
    }

    void clearingKeepsInputAndFiles()
    {
        Fixture f;
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        view->session()->setInput("Premier");
        view->session()->submit();
        QVERIFY(waitIdle(*view->session()));
        view->session()->setInput("brouillon");
        view->trashButton()->click();
        QVERIFY(view->session()->messages().isEmpty());
        QTRY_VERIFY(view->bubbles().isEmpty());
        QCOMPARE(view->session()->input(), QStringLiteral("brouillon"));
        QVERIFY(view->trashButton()->isHidden());
    }
};

NIMBREL_TEST_GUI_MAIN(TestChatView)
#include "tst_chatview.moc"
