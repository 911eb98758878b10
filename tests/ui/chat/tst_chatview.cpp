// The chat screen against the stand-in llama-server: sending, stopping, error suffixes,
// skills, attachments, full power, and the incremental Markdown rendering it relies on.
#include "FakeEngine.h"
#include "TestMain.h"

#include "agents/AgentRunner.h"
#include "catalogue/ModelStore.h"
#include "chat/ChatSettings.h"
#include "core/AppPaths.h"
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
#include "ui/kit/Elements.h"
#include "ui/kit/Theme.h"

#include <QAction>
#include <QMessageBox>
#include <QPushButton>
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
    // The path given here must match the one that lastRequest and sentMessages open, since those
    // helpers learn what the chat sent from this file alone. The body runs once the members exist,
    // so the temporary directory is ready although it is declared after the fake server.
    Fixture() { fake.set("FAKE_LLAMA_REQUESTS_FILE", requests.filePath("requests.jsonl").toUtf8()); }

    // The order of these members matters. The engine is built from the configuration of the fake
    // server, so the server comes first, and as members are destroyed in reverse, the engine goes
    // before it. The context comes last because it holds plain pointers to four of the members
    // above it.
    FakeEngine fake;
    QTemporaryDir requests;
    EngineManager engine{fake.config()};
    SkillStore skills;
    NotificationCenter notifications;
    ResourceGovernor resources;
    LocalModel model = FakeEngine::makeModel();
    AppContext context{.engine = &engine, .skills = &skills, .resources = &resources, .notifications = &notifications};

    // Gives the caller ownership of a view that points into this fixture. Tests declare the view
    // after the fixture, so it is destroyed first and its pointers stay valid for its whole life.
    // The call returns without waiting for the model: a test that needs it calls waitLoaded next.
    std::unique_ptr<ChatView> open()
    {
        auto view = std::make_unique<ChatView>(model, context);
        view->resize(900, 700);
        view->show();
        return view;
    }
};

// A chat and the agent runner sharing one engine, as in the application: the chat on the
// fixture's model, the agent on another.
struct SharedEngine : Fixture
{
    // The base fixture is already complete here, so both models are known: the chat's from the
    // base and the agent's from its own initialiser. The registry holding the two is written and
    // closed, which flushes it, before the ModelStore is created. Moving the store above the write
    // would create it while the registry does not yet hold them.
    SharedEngine()
    {
        QDir().mkpath(AppPaths::support());
        QFile file(AppPaths::registryURL());
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(QJsonArray{model.toJson(), agentModel.toJson()}).toJson());
        file.close();
        models = std::make_unique<ModelStore>();
        AgentRunnerConfig config;
        config.pausePoll = std::chrono::milliseconds(20);
        runner = std::make_unique<AgentRunner>(config);
    }
    // This body runs before the members and the base fixture are destroyed, so the engine still
    // exists while the runner winds down. Waiting with qWaitFor keeps the event loop turning,
    // which lets pending work finish. The result is dropped on purpose, as a destructor has no way
    // to fail the test with a return value: after 20 seconds destruction goes on.
    ~SharedEngine()
    {
        runner->shutdown();
        // Every loop ends before the engine they use goes.
        (void)QTest::qWaitFor([&] { return runner->isIdle(); }, 20000);
    }

    // Starts the agent on the same engine as the chat but with another model, so the two compete
    // for it. The origin is what the tests vary: an Automatic run is expected to wait for the
    // conversation, a User run to take the engine as soon as the answer under way has ended.
    void startAgent(AgentRunner::Origin origin)
    {
        runner->start(Agent{.name = "Veille", .mission = "Surveille.", .modelID = agentModel.id}, &engine, models.get(),
                      nullptr, origin);
    }
    // Reads the active run without checking that there is one, so startAgent must have been called
    // first. The run can still be read after its end, which is how a test sees the Finished state.
    AgentRunStatus::Kind runStatus() const { return runner->activeRun()->status.kind; }

    // It needs an id different from the chat's model, because the tests tell who holds the engine
    // by comparing activeModelID with these two ids. It is also written to the registry by the
    // constructor, which the order of initialisation allows.
    LocalModel agentModel = FakeEngine::makeModel(QStringLiteral("tiny/Agent-GGUF"));
    std::unique_ptr<ModelStore> models;
    std::unique_ptr<AgentRunner> runner;
};

// Returns false after ten seconds instead of failing by itself. QVERIFY inside a helper would
// leave the helper and not the test, so callers wrap the call in QVERIFY and stop there.
bool waitLoaded(ChatView &view)
{
    return QTest::qWaitFor([&] { return view.session()->phase() == ChatSession::Phase::Loaded; }, 10000);
}

// Returns at once when nothing is being generated, so it must come after the answer has begun. A
// submit on a loaded model begins it synchronously. When sending has to reload the model first,
// the tests wait for the new messages to appear before calling this, otherwise it would succeed
// too early.
bool waitIdle(ChatSession &session)
{
    return QTest::qWaitFor([&] { return !session.isGenerating(); }, 10000);
}

// The requests file holds one JSON document per line. Splitting "A\nB\n" gives A, B and an empty
// piece after the final line break; the empty pieces are removed, so the last one left is B, the
// latest request. An unreadable file or one with no request gives an empty object.
QJsonObject lastRequest(const Fixture &f)
{
    QFile file(f.requests.filePath("requests.jsonl"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> documents = file.readAll().split('\n');
    documents.removeAll(QByteArray());
    return documents.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(documents.last()).object();
}

// Reads the file as lastRequest does but returns just the messages array of the latest request, in
// the order sent. No file, no request or no such array all give an empty array, so the checks on
// the first or last message then fail on the comparison.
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

// Clicks `button` of the "Effacer la conversation ?" question, once it shows; false if it does not.
bool answerClearQuestion(ChatView &view, const QString &button)
{
    if (!QTest::qWaitFor([&] { return view.clearQuestion() && view.clearQuestion()->isVisible(); }, 5000))
        return false;
    // The button is found by its exact visible text, so changing a label in the dialog means
    // changing the tests too. The loop ends right after the click, which means no button is
    // touched once the question has been answered. A label that matches nothing gives false.
    for (QAbstractButton *candidate : view.clearQuestion()->buttons()) {
        if (candidate->text() == button) {
            candidate->click();
            return true;
        }
    }
    return false;
}

} // namespace

// Qt Test runs the private slots one by one. A slot whose name ends in _data supplies the rows for
// the slot of the same name without the suffix, which then runs once per row. Tests of the whole
// screen build a fixture of their own, so no server or conversation passes from one to the next;
// the Markdown tests use a bare MarkdownView.
class TestChatView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test function and, for tests with data, after each row. The
    // locals of the test are destroyed by then, so the chat and its engine are no longer there
    // when the directory is cleared.
    void cleanup() { TestSupport::clearSupportDirectory(); }

    void sendingStreamsTheAnswerIntoItsBubble()
    {
        Fixture f;
        f.fake.set("FAKE_LLAMA_REPLY", "Bonjour ! Voici **du gras**.");
        f.fake.set("FAKE_LLAMA_TIMINGS", R"({"predicted_n": 12, "predicted_per_second": 42.34})");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        QCOMPARE(view->statusPill()->text(), QStringLiteral("Prêt"));
        // The trash button has three states in this test: hidden while there are no messages,
        // shown but disabled while an answer is being written, and enabled once the answer is
        // complete.
        QVERIFY(view->trashButton()->isHidden());

        QTest::keyClicks(view->field(), "Salut");
        QVERIFY(view->session()->canSend());
        QTest::keyClick(view->field(), Qt::Key_Return, Qt::ControlModifier);
        // These checks run straight after the key press, with no wait between them. Generation,
        // full power, the status pill and the disabled trash button must therefore change together
        // with the send, not when the first words arrive.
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
        // The bubble gives back the Markdown source and not the drawn text, so the asterisks
        // around "du gras" are still there and it can be compared with the message as it is. The
        // polling leaves the view time to catch up with the session.
        QTRY_COMPARE(view->bubbles()[1]->content(), messages[1].content);
        // The figures come from the timings sent by the fake server: 42.34 tokens per second is
        // shown with one decimal and a French comma, as 42,3, and predicted_n gives the 12.
        QCOMPARE(view->session()->statistics(messages[1].id), QStringLiteral("42,3 jetons/s · 12 jetons"));
        QVERIFY(view->trashButton()->isVisible() && view->trashButton()->isEnabled());
        QCOMPARE(view->field()->toPlainText(), QString());

        // The history sent holds the user message and never the empty placeholder.
        const QJsonArray sent = sentMessages(f);
        QCOMPARE(sent.last().toObject().value("role").toString(), QStringLiteral("user"));
        QCOMPARE(sent.last().toObject().value("content").toString(), QStringLiteral("Salut"));
    }

    // The content column is what the message must hold once sent. Blanks at both ends go, so "
    // Bonjour  \n" becomes "Bonjour", while line breaks inside the text stay. Text made of blanks
    // alone is not sent, unless a file goes with it: the message then has empty content and one
    // attachment.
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
        // Checked without waiting, as submit adds the messages before it returns. For the row with
        // blanks alone the list must stay empty, and the block below is skipped because it reads
        // the first message.
        QCOMPARE(session->messages().isEmpty(), !sends);
        if (sends) {
            QCOMPARE(session->messages()[0].content, content);
            QCOMPARE(session->messages()[0].attachments.size(), withFile ? 1 : 0);
            QVERIFY(session->pendingFiles().isEmpty());
            QVERIFY(waitIdle(*session));
        }
    }

    // Stopped by the user, an answer keeps what it had, says so and can go on.
    void stoppingKeepsThePartialAnswerWithoutSuffix()
    {
        Fixture f;
        f.fake.set("FAKE_LLAMA_REPLY", "un deux trois quatre cinq six sept huit neuf dix onze douze");
        // The pause between fragments leaves time to press the shortcut after the first text has
        // arrived and before the last. Without it the answer could be complete before the stop,
        // and the check that the partial text is shorter than the reply would fail.
        f.fake.set("FAKE_LLAMA_CHUNK_DELAY_MS", "150");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        view->session()->setInput("Compte");
        view->session()->submit();
        QVERIFY(QTest::qWaitFor([&] { return !view->session()->messages().last().content.isEmpty(); }, 10000));
        // The same shortcut stops the answer.
        QTest::keyClick(view->field(), Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(!view->session()->isGenerating());
        // A copy and not a reference, because it is compared below with the content as it stands
        // later. The wait of 400 ms covers more than two fragment delays of 150 ms, so a fragment
        // written after the stop would show as a difference.
        const QString partial = view->session()->messages().last().content;
        QTRY_VERIFY(!f.resources.isActive());
        QTest::qWait(400);
        QCOMPARE(view->session()->messages().last().content, partial);
        QVERIFY(!partial.contains(QStringLiteral("Erreur")));
        QVERIFY(partial.size() < QStringLiteral("un deux trois quatre cinq six sept huit neuf dix onze douze").size());
        // The id follows this answer through the whole test. Its ending goes from Stopped to Whole
        // under the same id, which shows that continuing completes the answer in place instead of
        // adding another.
        const QUuid answer = view->session()->messages().last().id;
        QCOMPARE(view->session()->ending(answer), AnswerEnding::Stopped);
        QTRY_VERIFY(view->bubbles()[1]->endingLabel()->isVisible());
        QCOMPARE(view->bubbles()[1]->endingLabel()->text(), QStringLiteral("Réponse arrêtée"));
        QVERIFY(view->bubbles()[1]->continueButton()->isVisible());

        view->bubbles()[1]->continueButton()->click();
        QVERIFY(waitIdle(*view->session()));
        // To go on, the session sends the partial answer as the last message of the request and
        // puts the new text after it. The fake server begins its reply afresh, so the test asks
        // that the content starts with the partial text and does not compare the whole.
        const QJsonArray sent = sentMessages(f);
        QCOMPARE(sent.last().toObject().value("content").toString(), partial);
        QVERIFY(view->session()->messages().last().content.startsWith(partial));
        QCOMPARE(view->session()->ending(answer), AnswerEnding::Whole);
        QTRY_VERIFY(!view->bubbles()[1]->endingLabel()->isVisible());
    }

    // An error is said beside the answer, never written into it: the history sent next, the
    // kept conversation and its export hold only what the model wrote.
    void refusedAnswerShowsItsErrorBesideIt()
    {
        Fixture f;
        // This status applies to the answer and not to the loading of the model, which must still
        // succeed for the next wait to pass. The failure tested is thus a refused request on a
        // running server, and the chat stays ready for another question.
        f.fake.set("FAKE_LLAMA_STATUS", "503");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        view->session()->setInput("Question");
        view->session()->submit();
        QVERIFY(waitIdle(*view->session()));
        // The placeholder for the answer remains in the list with empty content. Its error is
        // looked up by the id of the message, and this is what keeps the error text out of the
        // content that goes back to the model.
        const ChatMessage answer = view->session()->messages().last();
        QCOMPARE(answer.content, QString());
        QCOMPARE(view->session()->problem(answer.id), QStringLiteral("Erreur : Le modèle a renvoyé une erreur (code 503)."));
        QVERIFY(!view->session()->offersNewConversation(answer.id));
        QTRY_VERIFY(view->bubbles()[1]->problemRow()->isVisible());
        QCOMPARE(view->bubbles()[1]->problemLabel()->text(), view->session()->problem(answer.id));
        QVERIFY(!view->bubbles()[1]->newConversationButton()->isVisible());
        QVERIFY(view->bubbles()[1]->reworkButton()->isVisible()); // it can be asked again
        QVERIFY(!f.resources.isActive());
        // The conversation stays usable, and no error text goes back with the history.
        f.fake.set("FAKE_LLAMA_STATUS", "200");
        view->session()->setInput("Encore");
        QVERIFY(view->session()->canSend());
        view->session()->submit();
        QVERIFY(waitIdle(*view->session()));
        // The request read here is the second one, sent after the failure, so any trace of the
        // failed turn in the history would be found in it. Each message is checked, whatever its
        // role.
        for (const QJsonValue &message : sentMessages(f))
            QVERIFY(!message.toObject().value("content").toString().contains(QStringLiteral("Erreur")));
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
            // The kill must fall inside the answer, so the test first waits for its opening word.
            // With 150 ms between fragments, much of the sentence is still to come at that moment.
            QTRY_VERIFY_WITH_TIMEOUT(view->session()->messages().last().content.startsWith(QStringLiteral("Une")), 5000);
        }
        ::kill(pid_t(f.fake.pids().value(0)), SIGKILL);
        // One second is the longest the screen may take to notice that the process is gone. The
        // time is this short because the chat has to learn of the death by itself: nothing is sent
        // to the server in between.
        QTRY_COMPARE_WITH_TIMEOUT(view->shownState(), QStringLiteral("failed"), 1000);
        QCOMPARE(view->retryButton()->text(), QStringLiteral("Relancer"));
        QVERIFY(view->session()->failureMessage().startsWith(QStringLiteral("Le moteur s'est arrêté de façon inattendue")));
        // Generation has to end even though the server can no longer finish the reply. What had
        // arrived stays in the message, and the reason is read from problem() by the id of the
        // answer.
        if (midAnswer) {
            QVERIFY(waitIdle(*view->session()));
            const ChatMessage answer = view->session()->messages().last();
            QVERIFY2(answer.content.startsWith(QStringLiteral("Une")) && !answer.content.contains(QStringLiteral("Erreur")),
                     qPrintable(answer.content));
            QCOMPARE(view->session()->problem(answer.id),
                     QStringLiteral("Erreur : La connexion au modèle local a été interrompue."));
            QVERIFY(!f.resources.isActive());
        }

        // The count is 0 when the server died while ready and 2 when it died during an answer, so
        // the new exchange must bring it to 2 or to 4.
        const int before = int(view->session()->messages().size());
        view->session()->setInput("Encore");
        QVERIFY(view->session()->canSend());
        // Return without a modifier sends as well. The model has to load again first, so the
        // checks follow that order: the conversation state, then a second process id beside that
        // of the killed server, then the two new messages. Waiting for idle before the messages
        // appear would return at once.
        QTest::keyClick(view->field(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(view->shownState(), QStringLiteral("conversation"), 10000);
        QCOMPARE(f.fake.pids().size(), 2);
        QTRY_COMPARE(view->session()->messages().size(), before + 2);
        QVERIFY(waitIdle(*view->session()));
        QCOMPARE(view->session()->messages().last().content,
                 QStringLiteral("Une réponse qui prend son temps pour arriver mot après mot jusqu'au bout."));
        // The retry button belongs to the view and is reused. Its label was "Relancer" after the
        // crash and must be back to "Réessayer" once the server runs again.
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
        // Destroys the view, and its session with it, while the reply is still coming. The
        // governor and the server belong to the fixture and live on, so the test can see full
        // power being released and then wait 700 ms, more than two fragment delays, for late data
        // to arrive.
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

        // Each call to skillMenuActions gives a fresh list that shows the state at that moment, so
        // the lambda asks again each time and does not keep actions from before a change. This
        // widget is passed as their parent and outlives the uses of them in this test.
        QWidget menuParent;
        auto actionNamed = [&](const QString &name) {
            for (QAction *action : view->skillMenuActions(&menuParent))
                if (action->text() == name)
                    return action;
            // The cast gives both return statements the same type, which a lambda without a
            // declared return type needs. A null result means that no action bears the name.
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
        // The check is on the start of the system message, so further instructions may follow the
        // prompt of the skill.
        QVERIFY(sent.first().toObject().value("content").toString().startsWith(writer.systemPrompt()));

        f.skills.setActive(empty, true);
        view->session()->setInput("Autre");
        view->session()->submit();
        QVERIFY(waitIdle(*view->session()));
        sent = sentMessages(f);
        // After the switch the first message may be of any role. What matters is that it holds
        // neither the name of the empty skill nor the prompt of the skill that was active before,
        // which shows that the prompt is chosen again for each request.
        QVERIFY(!sent.first().toObject().value("content").toString().contains(QStringLiteral("Vide")));
        QVERIFY(!sent.first().toObject().value("content").toString().startsWith(writer.systemPrompt()));
    }

    void noSkillsShowsTheHint()
    {
        Fixture f;
        auto view = f.open();
        QWidget menuParent;
        // The model need not be loaded, because the menu depends on the skills and not on the
        // engine. The hint is a disabled action, so it can be read but not chosen.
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
        // isHidden looks at the widget's own flag, while isVisible is also false when a parent is
        // not shown. Asking isHidden here proves that the warning itself is switched off, and not
        // just out of sight with the part of the screen around it.
        QVERIFY(view->visionWarning()->isHidden());
        const QString image = dir.filePath("photo.png");
        // The pixels are left unset, as the test needs an image file that exists and not a
        // particular picture. For the fixture's model a pending image brings up the warning at
        // once, and removing it, by id, hides both the warning and the row of files.
        QImage(4, 4, QImage::Format_RGB32).save(image);
        view->session()->addFiles({image});
        QVERIFY(view->visionWarning()->isVisible());
        QVERIFY(view->pendingRow()->isVisible());
        view->session()->removeFile(view->session()->pendingFiles().first().id);
        QVERIFY(view->visionWarning()->isHidden());
        QVERIFY(view->pendingRow()->isHidden());
    }

    // The two rows lead to different screens. With the model file deleted the state is "missing",
    // whatever the server would say. With the file present and a server that exits, the state is
    // "failed".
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
        // The health setting and the deletion come before this call because opening the view
        // starts the loading. Changed later, they could miss the moment they are meant to affect.
        auto view = f.open();
        QTRY_COMPARE_WITH_TIMEOUT(view->shownState(), state, 15000);
        // The composer stays on screen after a failed start and is hidden when the file is
        // missing. In the failed case the text typed must remain in the field: the shortcut obeys
        // the same rule as the button and leaves the draft alone.
        QCOMPARE(view->composer()->isVisible(), state == QLatin1String("failed"));
        if (state == QLatin1String("failed")) {
            QCOMPARE(view->statusPill()->text(), QStringLiteral("Erreur"));
            QVERIFY(!view->session()->failureMessage().isEmpty());
            QVERIFY(!view->sendButton()->isEnabled());
            // No shortcut sends where the button may not.
            QTest::keyClicks(view->field(), "Bonjour");
            QTest::keyClick(view->field(), Qt::Key_Return, Qt::ControlModifier);
            QVERIFY(view->session()->messages().isEmpty());
            QCOMPARE(view->field()->toPlainText(), QStringLiteral("Bonjour"));
            QVERIFY(!view->session()->isGenerating());
        }
    }

    void stoppedBeforeTheFirstWordShowsNoDots()
    {
        Fixture f;
        f.fake.set("FAKE_LLAMA_REPLY", "tard");
        // Three seconds before the first word give the test time to see the dots and stop the
        // answer while its content is still empty.
        f.fake.set("FAKE_LLAMA_CHUNK_DELAY_MS", "3000");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        view->session()->setInput("Question");
        view->session()->submit();
        QTRY_COMPARE(view->bubbles().size(), 2);
        QVERIFY(view->bubbles()[1]->showsTypingDots());
        // The same call sends when the session is idle and stops when it is generating. The bubble
        // stays afterwards, but without the dots, which would suggest that words are still coming.
        view->session()->submit(); // stops
        QVERIFY(!view->session()->isGenerating());
        QVERIFY(!view->bubbles()[1]->showsTypingDots());
        QCOMPARE(view->bubbles()[1]->content(), QString());
    }

    // The conversation follows a growing answer while the user is at its end; scrolled up to
    // read, the user is left there; a message sent brings the end back.
    void scrollingUpStopsFollowingTheAnswer()
    {
        Fixture f;
        QStringList lines;
        for (int i = 0; i < 200; ++i) // streamed over 6 s: time to scroll up while it grows
            lines << QStringLiteral("Ligne %1.\n\n").arg(i);
        // The replies are used in order, one per request: the long one makes the conversation
        // outgrow the window, the short one answers the second message. The script is written and
        // closed before the view opens.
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
        // A scroll position above 300 shows two things at once: the answer is already taller than
        // the window, and the view is following it. The next check makes sure the answer is still
        // growing when the bar is moved to the top.
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() > 300, 10000); // following the answer
        QVERIFY(view->session()->isGenerating());
        bar->setValue(0); // the user scrolls up to read
        // The height reached at the moment of scrolling up. The maximum must later exceed it,
        // otherwise a position of 0 would prove nothing, as the answer might not have grown after
        // the user moved.
        const int reached = bar->maximum();
        QTRY_VERIFY_WITH_TIMEOUT(!view->session()->isGenerating(), 30000);
        // The last words are laid out when the view gets to them, later on a busy machine.
        QTRY_VERIFY(bar->maximum() > reached);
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
        // The first dictated text goes into an empty input with no space before it; the second is
        // joined with exactly one. The session can be tested here without waiting for the model,
        // since dictation only fills the input.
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
    // The microphone button and the row's stop button keep what was heard; only cancel drops it.
    void stoppingDictationKeepsTheText_data()
    {
        // The first column says which control ends the dictation, the second what the input must
        // hold afterwards. "Déjà là" was typed before: two of the controls add the dictated words
        // after a space, and cancelling leaves the typed text as it was.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("input");
        QTest::newRow("microphone button") << "toggle" << "Déjà là texte dicté";
        QTest::newRow("stop button") << "stop" << "Déjà là texte dicté";
        QTest::newRow("cancel button") << "cancel" << "Déjà là";
    }

    void stoppingDictationKeepsTheText()
    {
        QFETCH(QString, how);
        // Grants access at once, keeps the handlers it is given and delivers its one final result
        // when the audio ends. The text thus arrives at the moment dictation stops, which is the
        // point where keeping and cancelling differ. endAudio uses the kept handlers, so
        // startSession must come before it.
        class Recognizer final : public SpeechRecognizer
        {
        public:
            void requestAuthorization(std::function<void(bool)> answer) override { answer(true); }
            bool isAvailable(const QLocale &) const override { return true; }
            void startSession(const QLocale &, Mode, Handlers h) override { handlers = std::move(h); }
            void appendAudio(const QList<float> &) override {}
            void endAudio() override { handlers.onResult({QStringLiteral("texte dicté"), true}); }
            void stopSession() override {}
            Handlers handlers;
        };
        // Starts without reporting an error and ignores the callback for samples, so the session
        // counts as listening although no sound is delivered.
        class Microphone final : public SpeechAudioSource
        {
        public:
            std::optional<QString> start(std::function<void(const QList<float> &)>) override { return std::nullopt; }
            void stop() override {}
        };
        SpeechBackends::defaults().recognizer = [] { return std::make_unique<Recognizer>(); };
        SpeechBackends::defaults().audioSource = [] { return std::make_unique<Microphone>(); };
        // The factories are shared by the whole program, so they must be emptied for the tests
        // that expect no recogniser. The guard also runs when a failed check leaves the test
        // early. Being declared before the fixture and the view, it acts after both are destroyed.
        const auto reset = qScopeGuard([] { SpeechBackends::defaults() = {}; });
        Fixture f;
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        ChatSession *session = view->session();
        session->setInput("Déjà là");
        session->toggleSpeech();
        QTRY_VERIFY(session->speech()->isListening());
        // The cancel button is reached through the row that holds the stop button, as the first
        // button in it. Reordering that row would make this test click another control.
        if (how == "toggle")
            session->toggleSpeech();
        else if (how == "stop")
            view->stopDictationButton()->click();
        else
            view->stopDictationButton()->parentWidget()->findChildren<NimbrelButton *>().first()->click();
        QTRY_VERIFY(!session->speech()->isListening());
        QTEST(session->input(), "input");
    }

    void dictationSettingsChooseTheModel()
    {
        // Offers two models and remembers the choice in a plain field, starting with "base". The
        // menu can therefore be checked from both sides: it must tick the model already chosen,
        // and choosing another must reach setModelChoice.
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
        // Queued before the click because the click opens the menu and does not return until it is
        // closed. The function runs in the menu's own event loop, finds the open popup, notes its
        // entries and closes it. Queued after the click, it would come too late.
        QTimer::singleShot(0, this, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            QVERIFY(menu);
            if (const QString directory = qEnvironmentVariable("NIMBREL_TEST_GRAB_DIR"); !directory.isEmpty())
                menu->grab().save(directory + QStringLiteral("/dictation-menu.png"));
            QAction *small = nullptr;
            for (QAction *action : menu->actions()) {
                // Separators without text are skipped, while those with text count as headings and
                // are noted like the other entries. A tick is added to the checked action so that
                // one list of strings can check order, wording and choice together.
                if (action->isSeparator() && action->text().isEmpty())
                    continue;
                shown << action->text() + (action->isChecked() ? " ✓" : "");
                if (action->text().startsWith("Précis"))
                    small = action;
            }
            // Closed before the check below: a QVERIFY that fails leaves this function, and a menu
            // still open would hold up the click that is waiting for it.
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
        // The kind travels through the table as an int and is cast back in the test. A plain file
        // has no filter, so an empty list means that any type may be picked.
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
        // The second column counts the characters at the start that later text can no longer
        // change. In "Un.\n\nDeux" the three characters of "Un." and two line breaks give 5. A
        // blank line inside an open code fence settles nothing, so the count stays 0; once the
        // fence is closed and followed by a blank line, it is 4 + 2 + 1 + 2 + 4 + 1 = 14.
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

    // An answer's images and links never make the view read a file: images show their
    // alternative text, and a link to a file leaves the answer as it is when clicked.
    void answersLoadNothing()
    {
        MarkdownView view(MarkdownView::Format::Markdown);
        view.resize(400, 200);
        view.show();
        view.setSource(QStringLiteral("Avant ![zéro](/dev/zero) puis ![carte](file:///etc/passwd).\n\n[le lien](notes.md)"));
        QCOMPARE(view.document()->toPlainText(), QStringLiteral("Avant zéro puis carte.\nle lien"));
        // Walks every fragment of every block, because the alternative text alone would not show
        // that no image object was left in the document.
        for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it)
                QVERIFY(!it.fragment().charFormat().isImageFormat());
        // Asks the document directly for a local file and a style sheet, the two ways a rendered
        // text could lead to a read. The answer must be an empty byte array and not the contents
        // of a file.
        QCOMPARE(view.document()->resource(QTextDocument::ImageResource, QUrl::fromLocalFile("/etc/hostname")),
                 QVariant(QByteArray()));
        QCOMPARE(view.document()->resource(QTextDocument::StyleSheetResource, QUrl("notes.css")), QVariant(QByteArray()));

        QSignalSpy clicked(&view, &QTextBrowser::anchorClicked);
        QTextCursor link(view.document());
        // One character past the start of "lien" puts the cursor inside the link, so the centre of
        // its rectangle falls on it. The rectangle is in viewport coordinates, which is why the
        // click goes to the viewport and not to the view.
        link.setPosition(view.document()->find(QStringLiteral("lien")).selectionStart() + 1);
        const QPoint at = view.cursorRect(link).center();
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
        // The click must still be announced, with the link's address unchanged, while the document
        // stays the same. By default a QTextBrowser would try to load the target in place of the
        // text.
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(clicked[0][0].toUrl(), QUrl("notes.md"));
        QCOMPARE(view.document()->toPlainText(), QStringLiteral("Avant zéro puis carte.\nle lien"));
    }

    void linksThatOpen_data()
    {
        // A link opens when its scheme is http or https and it names a host. The last row has the
        // right scheme but an empty host, so it is refused; a relative name or a bare path has no
        // scheme at all.
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https") << "https://example.org/page" << true;
        QTest::newRow("http") << "http://example.org" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("relative") << "notes.md" << false;
        QTest::newRow("absolute path") << "/home/moi/secret.txt" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
        QTest::newRow("no host") << "https:///chemin" << false;
    }

    void linksThatOpen()
    {
        QFETCH(QString, url);
        QTEST(MarkdownView::opensInBrowser(QUrl(url)), "opens");
    }

    void incrementalRenderingMatchesAWholeRendering()
    {
        const QString answer = QStringLiteral(
            "# Titre\n\nUn paragraphe avec **gras** et `code`.\n\n- un\n- deux\n\n```cpp\nint main()\n{\n\n    "
            "return 0;\n}\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nFin *ici*.");
        MarkdownView growing(MarkdownView::Format::Markdown);
        // Growing by three characters makes many cuts fall in the middle of a construct, such as
        // an open fence or half a table row, as happens while an answer streams. The steps may
        // stop short of the end, hence the complete text set once more after the loop.
        for (int i = 1; i <= answer.size(); i += 3)
            growing.setSource(answer.left(i));
        growing.setSource(answer);
        MarkdownView whole(MarkdownView::Format::Markdown);
        whole.setSource(answer);
        QCOMPARE(growing.document()->toPlainText(), whole.document()->toPlainText());
        // The same text can be spread over different blocks, so the block count is compared too.
        // It would reveal an extra or missing paragraph where a new part joins the settled one.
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
        // The document offers no direct search for a table, so the blocks are tried in order until
        // a cursor in one of them reports that it is inside a table. The cursor gives null for the
        // code block that comes first.
        QTextTable *table = nullptr;
        for (QTextBlock block = view.document()->begin(); block.isValid() && !table; block = block.next())
            table = QTextCursor(block).currentTable();
        QVERIFY(table);
        for (int column = 0; column < table->columns(); ++column) {
            const QTextTableCell cell = table->cellAt(0, column);
            // When the first and last positions of a cell lie in the same block, the cell holds a
            // single line. An empty line before the header would put them in two blocks.
            QCOMPARE(cell.firstCursorPosition().block(), cell.lastCursorPosition().block());
            QCOMPARE(cell.firstCursorPosition().block().text(), column == 0 ? QStringLiteral("Région") : QStringLiteral("Ventes"));
            // A cursor gives the format of the character before it, so the last position in the
            // cell reads the weight of the header's final letter.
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
        // The appearance belongs to the whole program and not to this view. It is set before the
        // view is built and put back to Light at the end, so that the next tests draw as before.
        Theme::setAppearance(dark ? Appearance::Dark : Appearance::Light);
        Fixture f;
        QTemporaryDir dir;
        f.fake.set("FAKE_LLAMA_FINISH", "length"); // the answer's footer with everything it can hold
        f.fake.set("FAKE_LLAMA_TIMINGS", R"({"predicted_n": 512, "predicted_per_second": 24.5, "prompt_n": 80, "cache_n": 0})");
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
        // Added again after sending, so that the picture also shows the row of waiting files under
        // the conversation. The short wait leaves time for layout and thumbnails. The test itself
        // asks no more than that a picture can be taken: the details are for a person to judge.
        view->session()->addFiles({image});
        QTest::qWait(100);
        const QImage shot = view->grab().toImage();
        QVERIFY(!shot.isNull());
        if (qEnvironmentVariableIsSet("NIMBREL_TEST_GRAB_DIR"))
            shot.save(QDir(qEnvironmentVariable("NIMBREL_TEST_GRAB_DIR"))
                          .filePath(dark ? "chat-dark.png" : "chat-light.png"));
        Theme::setAppearance(Appearance::Light);
    }

    // A conversation keeps the engine for its model: an agent run started by itself waits for
    // the chat to be cleared, and the chat says so when the agent takes the engine, then goes
    // on once the agent has put its model back.
    void agentWaitsForTheConversation()
    {
        SharedEngine f;
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        view->session()->setInput("Bonjour");
        view->session()->submit();
        QVERIFY(waitIdle(*view->session()));

        f.startAgent(AgentRunner::Origin::Automatic);
        const QString waiting = QStringLiteral("En attente : le moteur sert la conversation sur ") + f.model.id;
        QTRY_COMPARE(f.runStatus(), AgentRunStatus::Kind::Waiting);
        QCOMPARE(f.runner->activeRun()->status.message, waiting);
        QVERIFY(f.runner->activeRun()->lines().contains(waiting));
        // The wait is ten times the 20 ms poll set in SharedEngine, so the agent has had several
        // chances to take the engine. The chat's model must still be the active one, because a
        // conversation is open even though no answer is under way.
        QTest::qWait(200);
        QCOMPARE(f.engine.activeModelID(), std::optional<QString>(f.model.id));
        QCOMPARE(view->session()->phase(), ChatSession::Phase::Loaded);

        // Called on the session and not through the button, so no question is asked. An empty
        // conversation no longer holds the engine, and the waiting run may go ahead.
        view->session()->clear();
        QTRY_COMPARE_WITH_TIMEOUT(view->shownState(), QStringLiteral("failed"), 10000);
        QCOMPARE(view->session()->failureMessage(), QStringLiteral("Le modèle a été remplacé par l'agent « Veille »"));
        QCOMPARE(view->retryButton()->text(), QStringLiteral("Recharger"));
        QVERIFY(!view->session()->canSend());
        // The one-turn mission ends and puts the chat's model back: the chat is ready again.
        QTRY_COMPARE_WITH_TIMEOUT(f.runStatus(), AgentRunStatus::Kind::Finished, 10000);
        // The chat recovers without any action from the user: the state returns to "conversation"
        // once the agent has finished and the chat's model is active again.
        QTRY_COMPARE_WITH_TIMEOUT(view->shownState(), QStringLiteral("conversation"), 10000);
        QCOMPARE(f.engine.activeModelID(), std::optional<QString>(f.model.id));
    }

    // A run the user starts takes the engine, but only once the answer under way has ended
    // whole; sending afterwards loads the chat's model again before the message goes.
    void userStartedAgentTakesTheEngineAfterTheAnswer()
    {
        SharedEngine f;
        const QString reply = QStringLiteral("Une réponse qui prend son temps pour arriver mot après mot.");
        f.fake.set("FAKE_LLAMA_REPLY", reply.toUtf8());
        f.fake.set("FAKE_LLAMA_CHUNK_DELAY_MS", "60");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        view->session()->setInput("Question");
        view->session()->submit();
        // The run must start while the answer is being written, so the test waits for its first
        // word. The full reply is then expected, which shows that the agent did not cut it short.
        QTRY_VERIFY_WITH_TIMEOUT(view->session()->messages().last().content.startsWith(QStringLiteral("Une")), 5000);

        f.startAgent(AgentRunner::Origin::User);
        QVERIFY(waitIdle(*view->session()));
        QCOMPARE(view->session()->messages().last().content, reply);
        QTRY_COMPARE_WITH_TIMEOUT(view->shownState(), QStringLiteral("failed"), 10000);
        QCOMPARE(view->retryButton()->text(), QStringLiteral("Recharger"));
        QTRY_COMPARE_WITH_TIMEOUT(f.engine.activeModelID(), std::optional<QString>(f.agentModel.id), 10000);

        // Sending loads the chat's model again (after the agent's answer) before the message goes.
        view->session()->setInput("Encore");
        QVERIFY(view->session()->canSend());
        // The model is not loaded at this point, so the message goes later. The count rises from 2
        // to 4 when it does, and that is awaited before waitIdle, which would return at once while
        // the model is still loading.
        view->session()->send();
        QTRY_COMPARE_WITH_TIMEOUT(view->session()->messages().size(), 4, 10000);
        QVERIFY(waitIdle(*view->session()));
        QCOMPARE(f.engine.activeModelID(), std::optional<QString>(f.model.id));
        QCOMPARE(view->session()->messages().size(), 4);
        QCOMPARE(view->session()->messages().last().content, reply);
    }

    // A picture gets its place at once and is decoded off the main thread, at the size shown.
    void thumbnailsDecodeInTheBackground()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("grande.png");
        QImage big(3000, 2000, QImage::Format_RGB32);
        big.fill(QColor(40, 160, 90));
        QVERIFY(big.save(path));
        // The braces matter: with parentheses, this line would declare a function named thumb and
        // not an object.
        AttachmentThumb thumb{ChatAttachment(path)};
        QVERIFY(thumb.showsPicture());
        // The size is known before the picture is decoded, so the layout does not jump when it
        // arrives. 3000 by 2000 pixels scaled by 0.08 gives 240 by 160, which keeps the
        // proportions.
        QCOMPARE(thumb.sizeHint(), QSize(240, 160));
        QVERIFY(!thumb.isDecoded());
        QTRY_VERIFY(thumb.isDecoded());
        // Drawn again (a conversation rebuilt): decoded at once from what was kept.
        AttachmentThumb again{ChatAttachment(path)};
        // No wait here, unlike for the first thumbnail: the picture must be ready as soon as the
        // object exists. Decoding anew in the background would leave it empty for a moment.
        QVERIFY(again.isDecoded());

        AttachmentThumb broken{ChatAttachment(dir.filePath("absent.png"))};
        QVERIFY(!broken.showsPicture());
    }

    // An answer stopped at the token limit says so and goes on, in the same answer, with the
    // length of answers the user chose.
    void cutAnswerGoesOnWhenContinued()
    {
        Fixture f;
        // The chosen length outlives the test, so it is put back to Short on any way out,
        // including a failed check. The first request below relies on it, as it expects the 512
        // tokens of Short.
        const auto reset = qScopeGuard([] { ChatSettings::setAnswerLength(ChatSettings::AnswerLength::Short); });
        const QString replies = f.requests.filePath("replies.json");
        QFile script(replies);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(R"([{"reply": "Une réponse", "finish": "length"}, {"reply": " qui continue.", "finish": "stop"}])");
        script.close();
        f.fake.set("FAKE_LLAMA_REPLIES_FILE", replies.toUtf8());
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        view->session()->setInput("Raconte");
        view->session()->submit();
        QVERIFY(waitIdle(*view->session()));
        QCOMPARE(lastRequest(f).value("max_tokens").toInt(), 512);
        const QUuid answer = view->session()->messages().last().id;
        QVERIFY(view->session()->isCut(answer));
        QTRY_VERIFY(view->bubbles()[1]->continueButton()->isVisible());

        // Changed between the two requests, so that the continuation must read the current setting
        // and not the one the answer began with. The limit goes from 512 to 2048 tokens.
        ChatSettings::setAnswerLength(ChatSettings::AnswerLength::Long);
        view->bubbles()[1]->continueButton()->click();
        QVERIFY(waitIdle(*view->session()));
        const QJsonObject request = lastRequest(f);
        QCOMPARE(request.value("max_tokens").toInt(), 2048);
        const QJsonArray sent = request.value("messages").toArray();
        // A continued answer is sent as the last message with the assistant role, with no new user
        // message, so the model writes on from it. The conversation still counts two messages, and
        // "Une réponse" followed by " qui continue." gives one text; the space comes from the
        // second fragment.
        QCOMPARE(sent.last().toObject().value("role").toString(), QStringLiteral("assistant"));
        QCOMPARE(sent.last().toObject().value("content").toString(), QStringLiteral("Une réponse"));
        QCOMPARE(view->session()->messages().size(), 2);
        QCOMPARE(view->session()->messages().last().content, QStringLiteral("Une réponse qui continue."));
        QVERIFY(!view->session()->isCut(answer));
        QTRY_VERIFY(!view->bubbles()[1]->continueButton()->isVisible());

        // "Sans limite" asks for what the context has room for, never more.
        ChatSettings::setAnswerLength(ChatSettings::AnswerLength::Unlimited);
        view->session()->setInput("Encore");
        view->session()->submit();
        QVERIFY(waitIdle(*view->session()));
        // The context here holds 8192 tokens and the prompt takes part of it, so the limit must be
        // below that figure. The lower bound is loose, so the test does not depend on the exact
        // length of the prompt.
        const int maxTokens = lastRequest(f).value("max_tokens").toInt();
        QVERIFY2(maxTokens > 7000 && maxTokens < 8192, qPrintable(QString::number(maxTokens)));
    }

    // An answer that fills the context: "Continuer" is no longer offered, the chat says why and
    // offers a new conversation; a question that cannot fit is not sent. The engine's own
    // refusal of a request too long says the same.
    void aFullContextSaysSoAndOffersANewConversation()
    {
        Fixture f;
        const auto reset = qScopeGuard([] { ChatSettings::setAnswerLength(ChatSettings::AnswerLength::Short); });
        ChatSettings::setAnswerLength(ChatSettings::AnswerLength::Unlimited);
        const QString replies = f.requests.filePath("replies.json");
        QFile script(replies);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(R"([{"reply": "Sans fin", "finish": "length"}])");
        script.close();
        f.fake.set("FAKE_LLAMA_REPLIES_FILE", replies.toUtf8());
        // The timings say how full the context is: 22 tokens of prompt and 8170 of answer make
        // 8192, the whole context. The room left is therefore 0, which is what withdraws the offer
        // to continue.
        f.fake.set("FAKE_LLAMA_TIMINGS", R"({"predicted_n": 8170, "predicted_per_second": 10, "prompt_n": 22, "cache_n": 0})");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        ChatSession *session = view->session();
        session->setInput("Écris sans t'arrêter");
        session->submit();
        QVERIFY(waitIdle(*session));
        const QUuid answer = session->messages().last().id;
        QVERIFY(session->isCut(answer));
        QCOMPARE(session->roomLeft(), std::optional<int>(0));
        QVERIFY(!session->canContinue());
        QTRY_VERIFY(view->bubbles()[1]->problemRow()->isVisible());
        QVERIFY(!view->bubbles()[1]->continueButton()->isVisible());
        QCOMPARE(view->bubbles()[1]->problemLabel()->text(), ChatSession::contextFullText());
        QVERIFY(view->bubbles()[1]->newConversationButton()->isVisible());
        // Counted before both attempts that must not reach the server: continuing an answer with
        // no room left and sending a question that is too long. The same figure after them shows
        // that neither made a chat request.
        const int requests = int(f.fake.events().count("chat"));
        session->continueAnswer();
        QVERIFY(!session->isGenerating());

        // A question alone longer than the context is not sent.
        session->setInput(QStringLiteral("mot ").repeated(9000));
        session->submit();
        QVERIFY(waitIdle(*session));
        QCOMPARE(int(f.fake.events().count("chat")), requests);
        const QUuid refused = session->messages().last().id;
        QCOMPARE(session->problem(refused), ChatSession::tooLongText());
        QVERIFY(session->offersNewConversation(refused));
        QCOMPARE(session->messages().last().content, QString());

        // "Nouvelle conversation" asks first (this one is not kept), then starts afresh.
        QTRY_VERIFY(view->bubbles().last()->newConversationButton()->isVisible());
        view->bubbles().last()->newConversationButton()->click();
        QTRY_VERIFY(view->clearQuestion() && view->clearQuestion()->isVisible());
        // Refusing the question leaves the conversation as it was: four messages, from the first
        // exchange and the question that was not sent. The button can then be pressed again, and
        // the second time the answer is yes.
        view->clearQuestion()->reject();
        QCOMPARE(session->messages().size(), 4);
        view->bubbles().last()->newConversationButton()->click();
        QVERIFY(answerClearQuestion(*view, QStringLiteral("Effacer")));
        QVERIFY(session->messages().isEmpty());
    }

    // The engine refuses a request longer than its context (its count and ours differ): the
    // chat says so as when it saw it coming, and "Continuer" is not offered.
    void theEnginesRefusalOfALongRequestIsSaid()
    {
        Fixture f;
        // The limit is set on the server and is smaller than the question, so the refusal comes
        // from the engine's reply and not from the session's own count. The problem must read the
        // same as when the session finds it, which spares the user two wordings for one cause.
        f.fake.set("FAKE_LLAMA_CONTEXT", "3");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        ChatSession *session = view->session();
        session->setInput("Une question de six mots");
        session->submit();
        QVERIFY(waitIdle(*session));
        const QUuid answer = session->messages().last().id;
        QCOMPARE(session->problem(answer), ChatSession::tooLongText());
        QVERIFY(session->offersNewConversation(answer));
        QVERIFY(!session->canContinue());
        QTRY_VERIFY(view->bubbles()[1]->newConversationButton()->isVisible());
    }

    // The last answer can be written again, the last message taken back to be edited, and
    // the conversation exported; Escape stops an answer.
    void reworkingTheConversation()
    {
        Fixture f;
        f.fake.set("FAKE_LLAMA_REPLY", "Bonjour !");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        ChatSession *session = view->session();
        session->setInput("Première question");
        session->submit();
        QVERIFY(waitIdle(*session));
        QTRY_VERIFY(view->bubbles()[1]->reworkButton()->isVisible());
        QVERIFY(view->bubbles()[0]->reworkButton()->isVisible());

        // On an answer this button asks for it again; on the user's message it takes the message
        // back for editing. Redoing replaces the answer, so the count stays at 2, and the old
        // answer must not be in the new request, whose last message is the question.
        view->bubbles()[1]->reworkButton()->click();
        QVERIFY(session->isGenerating());
        QVERIFY(waitIdle(*session));
        QCOMPARE(session->messages().size(), 2);
        QCOMPARE(session->messages().last().content, QStringLiteral("Bonjour !"));
        // Sent again without the answer being redone.
        QCOMPARE(sentMessages(f).last().toObject().value("content").toString(), QStringLiteral("Première question"));

        QTemporaryDir dir;
        const QString path = dir.filePath("export.md");
        // An empty result means success and a value describes the failure. The second call,
        // further down, aims at a folder that does not exist to obtain such a value.
        QCOMPARE(session->exportConversation(path), std::nullopt);
        QFile exported(path);
        QVERIFY(exported.open(QIODevice::ReadOnly));
        const QString markdown = QString::fromUtf8(exported.readAll());
        QVERIFY2(markdown.startsWith("# Conversation avec Tiny\n") && markdown.contains("## Vous\n\nPremière question\n")
                     && markdown.contains("## Tiny\n\nBonjour !\n"),
                 qPrintable(markdown));
        QVERIFY(session->exportConversation(dir.filePath("absent/export.md")).has_value());

        QTRY_VERIFY(view->bubbles()[0]->reworkButton()->isVisible());
        // Taking back the only question removes its answer as well, so the conversation becomes
        // empty while the text returns to the composer. The session is then editing, and the next
        // submit sends the text as the edited message.
        view->bubbles()[0]->reworkButton()->click();
        QVERIFY(session->messages().isEmpty());
        QCOMPARE(session->input(), QStringLiteral("Première question"));
        QTRY_COMPARE(view->field()->toPlainText(), QStringLiteral("Première question"));
        QVERIFY(session->isEditing());

        // Slows the next answer so that Escape falls while it is being written. The key does two
        // jobs in this chat: here it stops an answer, and during an edit it cancels the edit.
        f.fake.set("FAKE_LLAMA_CHUNK_DELAY_MS", "200");
        session->submit();
        QVERIFY(session->isGenerating());
        QTest::keyClick(view->field(), Qt::Key_Escape);
        QVERIFY(!session->isGenerating());
    }

    // Editing the last message: it and its files come into the composer beside the files
    // already waiting, a draft is set aside, Escape puts everything back; sent, the edit
    // replaces the exchange and the draft comes back.
    void editingTheLastMessage()
    {
        Fixture f;
        f.fake.set("FAKE_LLAMA_REPLY", "Bien reçu.");
        f.fake.set("FAKE_LLAMA_TIMINGS", R"({"predicted_n": 2, "predicted_per_second": 10, "prompt_n": 470, "cache_n": 0})");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        // The keyboard focus checked further down is reported for the active window, so the window
        // has to be active before anything depends on it.
        QVERIFY(QTest::qWaitForWindowActive(view->window()));
        ChatSession *session = view->session();
        session->setInput("Un");
        session->submit();
        QVERIFY(waitIdle(*session));
        // A copy of the whole exchange, taken before the edit. After Escape the messages are
        // compared with it in one step, so a changed id, text or attachment would show if it takes
        // part in the comparison.
        const QList<ChatMessage> exchange = session->messages();
        QTRY_VERIFY(!view->contextLabel()->text().isEmpty());
        const QString context = view->contextLabel()->text();

        QTemporaryDir dir;
        QFile list(dir.filePath("courses.txt"));
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write("lait, pain, œufs\n");
        list.close();
        session->addFiles({list.fileName()});
        session->setInput("brouillon");
        QTRY_VERIFY(view->pendingRow()->isVisible());
        QTRY_VERIFY(view->pendingRow()->height() > 0);
        QTRY_VERIFY(view->bubbles()[0]->reworkButton()->isVisible());
        view->bubbles()[0]->reworkButton()->click();

        QCOMPARE(session->input(), QStringLiteral("Un"));
        // The message being edited had no file, so the one file here is the one that was already
        // waiting. The draft text gives way to the message, but waiting files stay in view.
        QCOMPARE(session->pendingFiles().size(), 1);
        QTRY_VERIFY(view->editRow()->isVisible());
        QTRY_VERIFY(view->editRow()->height() >= view->editRow()->sizeHint().height()); // whole, not squeezed
        QTRY_VERIFY(view->pendingRow()->isVisible());
        QTRY_VERIFY(view->pendingRow()->height() > 0);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(view->field()));
        QVERIFY(view->contextLabel()->isHidden()); // nothing is known of the context before the first answer
        QVERIFY(!session->canRework()); // nothing else is redone meanwhile: cancelling would lose it

        // Escape: the conversation, the draft and its file as they were.
        QTest::keyClick(view->field(), Qt::Key_Escape);
        QVERIFY(!session->isEditing());
        QCOMPARE(session->messages(), exchange);
        QCOMPARE(session->input(), QStringLiteral("brouillon"));
        QCOMPARE(session->pendingFiles().size(), 1);
        QTRY_COMPARE(view->bubbles().size(), 2);
        QVERIFY(!view->editRow()->isVisible());
        QCOMPARE(view->contextLabel()->text(), context);

        // Edited and sent: the file shown is the file sent, and the draft comes back.
        view->bubbles()[0]->reworkButton()->click();
        session->setInput("Un, corrigé");
        session->submit();
        QVERIFY(waitIdle(*session));
        // Still two messages: the edited question and its new answer took the place of the old
        // pair. The waiting file went with the question, so no file is left in the composer,
        // whereas the draft text returns.
        QCOMPARE(session->messages().size(), 2);
        QCOMPARE(session->messages()[0].content, QStringLiteral("Un, corrigé"));
        QCOMPARE(session->messages()[0].attachments.value(0).fileName, QStringLiteral("courses.txt"));
        QCOMPARE(session->input(), QStringLiteral("brouillon"));
        QVERIFY(session->pendingFiles().isEmpty());
        QVERIFY(!session->isEditing());
        QTRY_VERIFY(!view->editRow()->isVisible());
    }

    // A conversation longer than the context: the oldest turns are left out of the request,
    // behind a divider, and the header says how much of the context the last answer used.
    void longConversationsFitTheContext()
    {
        Fixture f;
        // The header adds the three counts: 102 tokens read, 5950 taken from the cache and 2
        // written make 6054. Leaving out the cached part would show a conversation far shorter
        // than it is.
        f.fake.set("FAKE_LLAMA_TIMINGS", R"({"predicted_n": 2, "predicted_per_second": 10, "prompt_n": 102, "cache_n": 5950})");
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        const QString words = QStringLiteral("mot ").repeated(1500).trimmed(); // 1 500 tokens for the stand-in
        // Three exchanges of about 1500 tokens per message come to some 9000, above the 8192 of
        // the context. Without the first exchange about 6000 remain, which fits.
        QList<ChatMessage> turns;
        for (int i = 1; i <= 3; ++i)
            turns << ChatMessage::user(QStringLiteral("Q%1 ").arg(i) + words) << ChatMessage::assistant(QStringLiteral("R%1 ").arg(i) + words);
        view->session()->showConversation(turns, {});
        QCOMPARE(view->session()->firstRead(), 0);
        QVERIFY(view->contextDivider()->isHidden());

        view->session()->setInput("Question");
        view->session()->submit();
        QVERIFY(waitIdle(*view->session()));
        // The value is an index into the messages: 0 means that the conversation is read from its
        // start, and 2 that the first question and its answer are left out. The messages
        // themselves stay on screen, and the divider must stand between the second and the third
        // bubble.
        QCOMPARE(view->session()->firstRead(), 2);
        const QJsonArray sent = sentMessages(f);
        // Index 1 because one message goes ahead of the turns in the request. The oldest turn sent
        // is a question, so the history does not begin with an answer whose question was dropped.
        QVERIFY(sent.at(1).toObject().value("content").toString().startsWith("Q2 "));
        QCOMPARE(sent.last().toObject().value("content").toString(), QStringLiteral("Question"));
        QTRY_VERIFY(view->contextDivider()->isVisible());
        QVERIFY(view->contextDivider()->y() < view->bubbles()[2]->y());
        QVERIFY(view->contextDivider()->y() > view->bubbles()[1]->y());
        // The thousands are separated by a narrow no-break space. The escape takes exactly four
        // hexadecimal digits, so the 054 after it is read as plain text.
        QCOMPARE(view->contextLabel()->text(), QStringLiteral("Contexte : 6\u202F054 / 8\u202F192 jetons"));

        // A short conversation asks the server nothing before its request.
        const qsizetype counted = f.fake.events().count("tokenize");
        // The long conversation made the session ask the server for at least one count. The short
        // one that follows must leave this figure unchanged, which shows that it was judged to fit
        // without asking.
        QVERIFY(counted >= 1);
        view->session()->clear();
        QVERIFY(view->contextDivider()->isHidden());
        view->session()->setInput("Bonjour");
        view->session()->submit();
        QVERIFY(waitIdle(*view->session()));
        QCOMPARE(view->session()->firstRead(), 0);
        QCOMPARE(f.fake.events().count("tokenize"), counted);
    }

    // Kept on this computer when the user asks: written after each answer, listed newest
    // first, opened, renamed and deleted; a file that cannot be read is set aside.
    void keptConversations()
    {
        Fixture f;
        const auto reset = qScopeGuard([] { ChatSettings::setKeepsConversations(false); });
        auto view = f.open();
        QVERIFY(waitLoaded(*view));
        ChatSession *session = view->session();
        session->setInput("Première");
        session->submit();
        QVERIFY(waitIdle(*session));
        QVERIFY(session->keptConversations().isEmpty()); // off by default

        ChatSettings::setKeepsConversations(true);
        // The answer was written while the setting was off, so nothing has saved it. This call
        // keeps the conversation on screen; later ones are kept after their answers without it.
        session->keepConversation();
        const QUuid first = session->conversationId();
        // The file name is the id without braces, in capitals. The test builds it the same way,
        // because a file system that distinguishes case would not find it otherwise.
        const QString file = QDir(ConversationArchive::directory(f.model.id)).filePath(first.toString(QUuid::WithoutBraces).toUpper() + ".json");
        QVERIFY(QFile::exists(file));

        // Clearing also begins a conversation with a new id, so what follows is kept beside the
        // first one and does not overwrite it.
        session->clear();
        QTemporaryDir dir;
        session->addFiles({dir.filePath("notes.pdf")});
        session->setInput("Seconde question un peu plus longue que la première, pour voir le titre");
        session->submit();
        QVERIFY(waitIdle(*session));
        QList<KeptConversation> kept = session->keptConversations();
        QCOMPARE(kept.size(), 2);
        // The title comes from the first question, cut after a whole word with an ellipsis in
        // place of the rest.
        QCOMPARE(kept[0].displayTitle(), QStringLiteral("Seconde question un peu plus longue que la…"));
        QCOMPARE(kept[0].messages.size(), 2);
        QCOMPARE(kept[0].messages[0].attachments.value(0).fileURL, dir.filePath("notes.pdf"));
        QCOMPARE(kept[1].id, first);

        session->openConversation(first);
        QCOMPARE(session->messages().size(), 2);
        QCOMPARE(session->messages()[0].content, QStringLiteral("Première"));
        QTRY_COMPARE(view->bubbles().size(), 2);
        session->renameConversation(first, "  Essai  ");
        // The renamed conversation is still at index 1, so a new title does not move it ahead of
        // the more recent one. The blanks around the title given are removed.
        QCOMPARE(session->keptConversations().at(1).displayTitle(), QStringLiteral("Essai"));
        session->deleteConversation(first);
        QCOMPARE(session->keptConversations().size(), 1);
        QCOMPARE(session->messages().size(), 2); // still on screen

        QFile broken(QDir(ConversationArchive::directory(f.model.id)).filePath("cassé.json"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("{pas du json");
        broken.close();
        // Listing is what finds the broken file: it is left out of the result and renamed with a
        // suffix, so its contents remain on disk. This is why the check for the new name comes
        // after the call.
        QCOMPARE(session->keptConversations().size(), 1);
        QVERIFY(QFile::exists(broken.fileName() + ".unreadable"));

        QVERIFY(ChatSession::hasKeptConversations());
        ChatSession::forgetKeptConversations();
        QVERIFY(!ChatSession::hasKeptConversations());
    }

    // A long conversation opens on its last messages; the earlier ones come on demand.
    void longConversationsOpenOnTheirEnd()
    {
        Fixture f;
        auto view = f.open();
        QList<ChatMessage> messages;
        // 75 exchanges make 150 messages, of which the last 60 are shown. The first one drawn is
        // therefore message 90, and as questions have the even places, it is question 45.
        for (int i = 0; i < 75; ++i)
            messages << ChatMessage::user(QStringLiteral("Question %1").arg(i)) << ChatMessage::assistant(QStringLiteral("Réponse %1").arg(i));
        view->session()->showConversation(messages, {});
        QCOMPARE(view->bubbles().size(), 60);
        QCOMPARE(view->bubbles().first()->content(), QStringLiteral("Question 45"));
        // The button sits in a row of its own, and it is the row that is shown or hidden. The
        // bubbles are compared right after the click, so the earlier messages must be built at
        // once.
        QVERIFY(!view->earlierButton()->parentWidget()->isHidden());
        view->earlierButton()->click();
        QCOMPARE(view->bubbles().size(), 150);
        QCOMPARE(view->bubbles().first()->content(), QStringLiteral("Question 0"));
        QVERIFY(view->earlierButton()->parentWidget()->isHidden());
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
        // From the keyboard: the button has the focus, and goes with the conversation.
        QVERIFY(QTest::qWaitForWindowActive(view->window()));
        view->trashButton()->setFocus();
        QTest::keyClick(view->trashButton(), Qt::Key_Space);
        // Not kept, the conversation would be lost: the user is asked first, "Annuler" by default.
        QTRY_VERIFY(view->clearQuestion() && view->clearQuestion()->isVisible());
        QCOMPARE(view->clearQuestion()->defaultButton()->text(), QStringLiteral("Annuler"));
        // Escape is sent to the widget that has the focus, and that depends on which window is
        // active. Without this step and the wait after it, the key could go to the chat behind the
        // question.
        view->clearQuestion()->activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget *>(view->clearQuestion()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        // The view forgets the question once it is closed, so a null pointer is the sign that it
        // is gone. The trash button can then ask again.
        QTRY_VERIFY(!view->clearQuestion());
        QCOMPARE(view->session()->messages().size(), 2);
        view->trashButton()->click();
        QVERIFY(answerClearQuestion(*view, QStringLiteral("Effacer")));
        QVERIFY(view->session()->messages().isEmpty());
        QTRY_VERIFY(view->bubbles().isEmpty());
        // The draft is not part of the conversation, so clearing leaves it in the composer, and
        // the trash button hides again as there is nothing left to clear.
        QCOMPARE(view->session()->input(), QStringLiteral("brouillon"));
        QVERIFY(view->trashButton()->isHidden());
        // The new conversation is typed at once: the composer has the focus (the trash button,
        // or the menu that began it, is gone) once the window is active again, as the window
        // manager makes it when the question goes.
        view->activateWindow();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(view->field()));
    }
};

// Provides the main function that runs the slots of the class. The generated file included after
// it is needed because a class with Q_OBJECT is declared in this source file and not in a header.
NIMBREL_TEST_GUI_MAIN(TestChatView)
#include "tst_chatview.moc"
