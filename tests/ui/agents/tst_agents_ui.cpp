// The agents space: its state without widgets (labels, editor, log model), then the screen
// driven through its widgets against the stand-in server.
#include "FakeEngine.h"
#include "TestMain.h"

#include "agents/AgentRunner.h"
#include "agents/AgentStore.h"
#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "ui/agents/AgentDetail.h"
#include "ui/agents/AgentEditor.h"
#include "tools/McpConfigStore.h"
#include "tools/ToolServers.h"
#include "ui/agents/AgentEditorSheet.h"
#include "ui/agents/AgentLogModel.h"
#include "ui/agents/AgentLogView.h"
#include "ui/agents/AgentsView.h"
#include "ui/agents/ApprovalSheet.h"
#include "agents/AgentScheduler.h"
#include "ui/shell/MainWindow.h"
#include "ui/shell/SheetOverlay.h"
#include "ui/kit/Symbols.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/ListElements.h"
#include "ui/kit/LogicalText.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>

#include <memory>

namespace {

// The id that init() writes into the registry, so an agent carrying it resolves to an installed
// model. Tests that need a missing model use "gone/Model", which is never registered.
const QString modelID = QStringLiteral("tiny/Agent-GGUF");

// Builds a run whose entries carry only their text; status, dates and output keep their defaults.
// Tests that need output under a line set its `detail` afterwards.
AgentRun runWith(const QStringList &texts)
{
    AgentRun run;
    for (const QString &text : texts)
        run.entries << AgentRunEntry{.text = text};
    return run;
}

// With NIMBREL_TEST_GRAB_DIR set, the widget as drawn, to look at.
void grabIfAsked(QWidget *widget, const QString &name)
{
    // An unset and an empty variable both count as not asked. Returning here comes before the 400
    // ms wait, so an ordinary test run does not pay for it.
    const QString directory = qEnvironmentVariable("NIMBREL_TEST_GRAB_DIR");
    if (directory.isEmpty())
        return;
    // Only for the picture: rows and sheets finish laying out and fading in.
    QTest::qWait(400);
    widget->grab().save(QDir(directory).filePath(name + QStringLiteral(".png")));
    // And the end of a sheet's scrolling body.
    if (auto *scroll = widget->findChild<QScrollArea *>()) {
        // Only the first scroll area found is used, and the second picture is written even if
        // there is nothing to scroll. The bar goes back to the top, not to an earlier position, so
        // a caller that had scrolled would lose its place.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        widget->grab().save(QDir(directory).filePath(name + QStringLiteral("-end.png")));
        scroll->verticalScrollBar()->setValue(0);
    }
}

} // namespace

// Qt Test calls init() before and cleanup() after each test function, and again for each data row,
// so every case starts with fresh stores, engine and runner. Most tests then build a view or
// presenter as a local over context(), drive it, and compare what it shows with what m_runner or
// m_agents holds. Those locals are destroyed when the test returns, before cleanup() frees the
// objects they point to.
class TestAgentsUi : public QObject
{
    Q_OBJECT

private:
    // The fixture owns these objects; everything else gets raw pointers to them. The engine is
    // configured from the fake and the runner is handed the engine and stores at start(), which is
    // why cleanup() releases them in a fixed order instead of leaving it to the destructors.
    std::unique_ptr<FakeEngine> m_fake;
    std::unique_ptr<ModelStore> m_models;
    std::unique_ptr<EngineManager> m_engine;
    std::unique_ptr<AgentStore> m_agents;
    std::unique_ptr<AgentRunner> m_runner;

    // The row of the agent named `name` in the sidebar.
    static SelectableRow *rowOf(const AgentsView &view, const QString &name)
    {
        // Rows are matched by accessible name, so two agents with the same name would give the
        // first one. The result is null when no row matches. Callers look the row up again for
        // each check instead of keeping the pointer, so a rebuilt list does not leave them with an
        // old row.
        for (SelectableRow *row : view.rows()) {
            if (row->accessibleName() == name)
                return row;
        }
        return nullptr;
    }

    // The answer of the open "Abandonner les modifications ?" question.
    static void answerQuestion(QMessageBox *question, const QString &button)
    {
        // The button text must match exactly. A missing button fails the test, but QFAIL returns
        // only from this helper, so the calling test carries on to its next line.
        for (QAbstractButton *candidate : question->buttons()) {
            if (candidate->text() == button) {
                candidate->click();
                return;
            }
        }
        QFAIL(qPrintable(QStringLiteral("no button ") + button));
    }

    // Hands out borrowed pointers that are valid until cleanup(). The scheduler and the tool
    // servers are left unset; a test that needs one copies the context and fills in that member.
    AppContext context() const
    {
        return {.store = m_models.get(), .engine = m_engine.get(), .agents = m_agents.get(), .runner = m_runner.get()};
    }

    void script(const QJsonArray &replies)
    {
        const QString path = QFileInfo(m_fake->eventsFile()).dir().filePath(QStringLiteral("replies.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(replies).toJson());
        // QFile buffers its writes and flushes them when `file` goes out of scope, so the replies
        // are sure to be complete on disk only once script() has returned.
        m_fake->set("FAKE_LLAMA_REPLIES_FILE", path.toUtf8());
    }

private Q_SLOTS:
    void init()
    {
        // Clearing comes first, so agents, models or settings saved by the previous test cannot be
        // loaded by the stores built below.
        TestSupport::clearSupportDirectory();
        m_fake = std::make_unique<FakeEngine>();
        QDir().mkpath(AppPaths::support());
        QFile file(AppPaths::registryURL());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The registry holds a single model and is closed before ModelStore is built, so the store
        // finds a complete file. Tests rely on this: labels() dereferences installedModel(modelID)
        // without a check, and createRunPauseStop() expects exactly one entry in the model menu.
        file.write(QJsonDocument(QJsonArray{FakeEngine::makeModel(modelID).toJson()}).toJson());
        file.close();
        m_models = std::make_unique<ModelStore>();
        m_engine = std::make_unique<EngineManager>(m_fake->config());
        m_agents = std::make_unique<AgentStore>();
        AgentRunnerConfig config;
        // Short steps, 20 ms and 50 ms, keep the tests that pause, stop or loop an agent from
        // spending their time waiting.
        config.pausePoll = std::chrono::milliseconds(20);
        config.intervalStep = std::chrono::milliseconds(50);
        // The user's login shell may take a while to read its profile.
        config.actionOptions.shell = QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c")};
        m_runner = std::make_unique<AgentRunner>(config);
    }

    // Takes things down from user to used. The runner works with raw pointers to the engine and
    // the stores, so it must be idle and gone before they are; the engine runs on the fake's
    // configuration, so the fake goes last.
    void cleanup()
    {
        m_runner->shutdown();
        QTRY_VERIFY(m_runner->isIdle());
        m_runner.reset();
        m_engine->stop();
        // The governor is shared by the whole process, not owned by the fixture. Without waiting
        // for it to become inactive, the engine of this test could still count as running in the
        // next one.
        QTRY_VERIFY(!ResourceGovernor::shared().isActive());
        m_engine.reset();
        m_agents.reset();
        m_models.reset();
        m_fake.reset();
    }

    // Closing the window while an agent's command runs asks first, as a download does; the
    // command is named, and nothing is asked once it is over.
    void quittingWhileACommandRunsAsks()
    {
        // Thirty seconds keeps the command alive through all the checks below; the test stops it
        // itself and never waits for it to end. With asksApproval off, it starts without a sheet
        // in the way.
        script({"ACTION: sleep 30", "fin"});
        const Agent agent{.name = "Veille", .mission = "Attends.", .modelID = modelID, .allowsShell = true, .asksApproval = false};
        m_agents->add(agent);
        MainWindow window(context());
        window.show();
        QVERIFY(window.quitQuestion().isEmpty());
        m_runner->start(agent, m_engine.get(), m_models.get(), m_agents.get());
        // The wait covers starting the engine, receiving the first reply and launching the
        // command.
        QTRY_VERIFY_WITH_TIMEOUT(m_runner->runningCommand().has_value(), 20000);
        QCOMPARE(window.quitQuestion(),
                 QStringLiteral("En ce moment, l'agent « Veille » exécute la commande « sleep 30 ». Quitter quand même ? "
                                "Elle sera arrêtée."));
        // close() opens a modal question and does not return until it is answered. The click is
        // therefore queued beforehand and delivered by the question's own event loop; placed after
        // close(), it would never be reached.
        QTimer::singleShot(0, [] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == QStringLiteral("Annuler"))
                    button->click();
            }
        });
        // Cancelling makes close() return false. The command must still be running afterwards,
        // which shows that asking the question does not itself stop anything.
        QVERIFY(!window.close());
        QVERIFY(m_runner->runningCommand().has_value());
        m_runner->stop();
        // The limit of 10 s is shorter than the 30 s sleep, so passing means stop() ended the
        // command, not that it finished by itself.
        QTRY_VERIFY_WITH_TIMEOUT(!m_runner->runningCommand(), 10000);
        QVERIFY(window.quitQuestion().isEmpty());
    }

    // --- state --------------------------------------------------------------------------

    void labels()
    {
        QCOMPARE(AgentsScreen::countLabel(0), QStringLiteral("Aucun agent"));
        QCOMPARE(AgentsScreen::countLabel(1), QStringLiteral("1 agent configuré"));
        QCOMPARE(AgentsScreen::countLabel(3), QStringLiteral("3 agents configurés"));
        AgentsScreen screen(context());
        // The model id is not in the registry, so the row shows the raw id. The shell setting and
        // the end conditions keep their defaults, which the checks below read as "Non autorisées"
        // and "Aucune".
        Agent agent{.name = "Veille", .modelID = "gone/Model", .trigger = AgentTrigger::interval(300), .loopForever = true};
        QCOMPARE(screen.rowLine(agent), QStringLiteral("gone/Model · Toutes les 300s · ∞"));
        agent.modelID = modelID;
        // Once the id is installed, the label changes from the raw id to the model's friendly
        // name.
        QCOMPARE(screen.modelLabel(modelID), m_models->installedModel(modelID)->friendlyName());
        QCOMPARE(AgentsScreen::loopText(agent), QStringLiteral("Infinie (tourne en continu)"));
        QCOMPARE(AgentsScreen::shellText(agent), QStringLiteral("Non autorisées"));
        QCOMPARE(AgentsScreen::endConditionsText(agent), QStringLiteral("Aucune"));
        // Several conditions are joined with " · " in the order of the list: the limit of 3
        // iterations first, then the keyword.
        agent.endConditions = {AgentEndCondition::maxIterations(3), AgentEndCondition::successKeyword("FIN")};
        QCOMPARE(AgentsScreen::endConditionsText(agent), QStringLiteral("Arrêt après 3 itérations · Réussite si contient « FIN »"));
    }

    // The editor splits an agent into separate fields, with a flag and a value for each kind of
    // end condition, and build() puts them together again. What matters is that nothing is lost on
    // the way and that the identity stays the same.
    void editorRoundTrip()
    {
        // The keyword is stored first on purpose: build() puts the iteration limit before it, so a
        // build that merely copied the stored list would fail the comparison below.
        const Agent stored{.name = "Veille", .icon = "leaf", .mission = "m", .modelID = modelID,
                           .trigger = AgentTrigger::interval(300), .loopForever = true,
                           .endConditions = {AgentEndCondition::successKeyword("FIN"), AgentEndCondition::maxIterations(7),
                                             AgentEndCondition::maxDuration(15)},
                           .allowsShell = true};
        AgentEditor editor({stored});
        QVERIFY(editor.useMaxIterations && editor.useMaxDuration && editor.useSuccessKeyword);
        QCOMPARE(editor.maxIterations, 7);
        QCOMPARE(editor.maxDurationMinutes, 15);
        QCOMPARE(editor.intervalSeconds, 300);
        QCOMPARE(editor.modelLabel(m_models.get()), m_models->installedModel(modelID)->friendlyName());
        // Unchecking one removes it; the order becomes the fixed one.
        editor.useMaxDuration = false;
        Agent saved = editor.build();
        // Keeping the id is what lets a save replace the stored agent instead of adding a second
        // one; the creation date must survive the edit as well.
        QCOMPARE(saved.id, stored.id);
        QCOMPARE(saved.createdAt, stored.createdAt);
        QCOMPARE(saved.endConditions, (QList<AgentEndCondition>{AgentEndCondition::maxIterations(7),
                                                                AgentEndCondition::successKeyword("FIN")}));
        // A keyword of spaces is no condition.
        editor.successKeyword = "   ";
        // useSuccessKeyword is still on here. The text is what rules the condition out, so only
        // the limit of 7 iterations is left.
        QCOMPARE(editor.build().endConditions, QList<AgentEndCondition>{AgentEndCondition::maxIterations(7)});

        AgentEditor creating({});
        QCOMPARE(creating.modelLabel(m_models.get()), QStringLiteral("Choisir un modèle"));
        QCOMPARE(creating.trigger(), AgentTrigger::manual());
        // The name is trimmed before it is judged: " \n" is empty and cannot be saved, while " Nom
        // " is stored as "Nom".
        creating.name = " \n";
        QVERIFY(!creating.canSave());
        creating.name = " Nom ";
        creating.triggerKind = AgentTrigger::Kind::Interval;
        QCOMPARE(creating.build().name, QStringLiteral("Nom"));
        // Only the kind of trigger was set; the 60 seconds are the editor's starting value for an
        // interval.
        QCOMPARE(creating.build().trigger, AgentTrigger::interval(60));
        QVERIFY(!creating.build().isReady()); // saved without mission or model: not launchable
    }

    void logModelFollowsTheRun()
    {
        // A capacity of 4 lets a handful of entries reach the limit. The three spies below tell
        // how the model announced a change, which matters because a reset makes a view drop its
        // selection and scroll state.
        AgentLogModel model(4);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        AgentRun run = runWith({"a", "b"});
        model.sync(run);
        QCOMPARE(model.texts(), (QStringList{"a", "b"}));
        // The first run given to an empty model is a reset; this is the baseline the later counts
        // are compared with.
        QCOMPARE(reset.size(), 1);

        // New lines are inserted rows, not a reset.
        run.entries << AgentRunEntry{.text = "c"};
        model.sync(run);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(reset.size(), 1);
        QCOMPARE(model.index(2).data(AgentLogModel::TimeRole).toString(), AgentLogModel::timeText(run.entries.at(2).date));

        // The runner dropped its oldest lines below a note it keeps first.
        const AgentRunEntry note{.text = "note"};
        // Entries "b" and "c" are copied from the old list, so they are the same entries in a new
        // place, while "a" makes room for the note. The right-hand list is complete before the
        // assignment, so reading the old entries in it is sound.
        run.entries = {note, run.entries.at(1), run.entries.at(2), AgentRunEntry{.text = "d"}};
        model.sync(run);
        QCOMPARE(model.texts(), (QStringList{"note", "b", "c", "d"}));
        // The usual trimming step: [note, b, c, d] loses "b" below the note and gains "e". The
        // model has to find the gap after the first row instead of assuming that old lines leave
        // from the top.
        run.entries.removeAt(1);
        run.entries << AgentRunEntry{.text = "e"};
        const int resets = int(reset.size());
        model.sync(run);
        QCOMPARE(model.texts(), (QStringList{"note", "c", "d", "e"}));
        QCOMPARE(int(reset.size()), resets);
        // The spy has counted since the start of the test, so this is the only removal so far, and
        // the reset count has not moved either.
        QCOMPARE(removed.size(), 1);

        // The buffer never holds more than its capacity.
        for (const char *text : {"f", "g", "h"})
            run.entries << AgentRunEntry{.text = text};
        // The run now has seven entries, note, c, d, e, f, g and h, for a model of four rows. The
        // newest line must be among those kept.
        model.sync(run);
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(model.texts().last(), QStringLiteral("h"));

        // Cleared log, another run, no run.
        run.entries.clear();
        model.sync(run);
        QCOMPARE(model.rowCount(), 0);
        model.sync(runWith({"x"}));
        QCOMPARE(model.texts(), QStringList{"x"});
        model.sync(std::nullopt);
        QCOMPARE(model.rowCount(), 0);
    }

    void logViewStopsFollowingWhenScrolledUp()
    {
        AgentLogModel model;
        AgentLogView view(&model);
        // The view is low enough that 40 lines cannot fit, so there is something to scroll.
        view.resize(400, 190);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        AgentRun run;
        for (int i = 0; i < 40; ++i)
            run.entries << AgentRunEntry{.text = QStringLiteral("ligne %1").arg(i)};
        model.sync(run);
        QScrollBar *bar = view.verticalScrollBar();
        // Checking that the maximum is above zero matters: before the lines are laid out, value
        // and maximum are both 0 and the comparison alone would pass.
        QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());

        run.entries << AgentRunEntry{.text = "nouvelle"};
        model.sync(run);
        QTRY_COMPARE(bar->value(), bar->maximum());

        // Scrolling away from the end is what turns following off; there is no separate switch.
        // Returning to the end, as done last in this test, turns it on again.
        bar->setValue(0);
        QVERIFY(!view.followsTail());
        run.entries << AgentRunEntry{.text = "encore"};
        model.sync(run);
        // A scroll that must not happen gives nothing to wait for, so the event loop runs for a
        // fixed 50 ms before the position is checked.
        QTest::qWait(50);
        QCOMPARE(bar->value(), 0);

        bar->setValue(bar->maximum());
        QVERIFY(view.followsTail());
    }


    // --- commands that wait for the user's yes ----------------------------------------

    void approvalSheetAnswers_data()
    {
        // The answer travels as an int and is cast back to the enum in the test. `runs` says
        // whether the command took effect, `status` the word the run ends with: skipping a command
        // lets the run go on to its next reply and finish, while stopping the agent ends it.
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("runs");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("escape"); // answered with the Escape key rather than a click
        QTest::newRow("Exécuter") << int(AgentRunner::Approval::Run) << true << "Terminé" << false;
        QTest::newRow("Ignorer") << int(AgentRunner::Approval::Skip) << false << "Terminé" << false;
        QTest::newRow("Escape is Ignorer") << int(AgentRunner::Approval::Skip) << false << "Terminé" << true;
        QTest::newRow("Arrêter l'agent") << int(AgentRunner::Approval::StopAgent) << false << "Arrêté" << false;
    }

    void approvalSheetAnswers()
    {
        QFETCH(int, answer);
        QFETCH(bool, runs);
        QFETCH(QString, status);
        QFETCH(bool, escape);
        QTemporaryDir scratch;
        // The command does nothing but create this file, so its existence afterwards tells whether
        // the command really ran, whatever the log or the status says.
        const QString marker = scratch.filePath("accord");
        const QString command = QStringLiteral("touch '%1'").arg(marker);
        script({QStringLiteral("ACTION: ") + command, "fin"});
        QWidget window;
        window.resize(1060, 700);
        window.show();
        QStringList notes;
        // The callback receives the desktop notifications and collects them. `notes` and `window`
        // are declared before the presenter, so they outlive it.
        ApprovalPresenter presenter(m_runner.get(), &window,
                                    [&notes](const QString &summary, const QString &body) { notes << summary + " | " + body; });
        const Agent agent{.name = "Rangement des téléchargements", .mission = "m", .modelID = modelID, .allowsShell = true,
                          .asksApproval = true};
        m_runner->start(agent, m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(presenter.sheet(), 10000);
        ApprovalSheet *sheet = presenter.sheet();
        QVERIFY(presenter.overlay()->isOpen());
        QCOMPARE(sheet->titleText(), QStringLiteral("L'agent « Rangement des téléchargements » attend votre accord"));
        QCOMPARE(sheet->commandText(), command);
        // The desktop hears of it only when the window is not in front.
        QCOMPARE(notes.isEmpty(), window.isActiveWindow());
        if (!notes.isEmpty())
            QCOMPARE(notes, QStringList{"L'agent « Rangement des téléchargements » attend votre accord | " + command});
        if (answer == int(AgentRunner::Approval::Run)) {
            for (bool dark : {false, true}) {
                Theme::setAppearance(dark ? Appearance::Dark : Appearance::Light);
                grabIfAsked(&window, dark ? "approval-sheet-dark" : "approval-sheet-light");
            }
            // The theme belongs to the whole process, so it is put back to light for the tests
            // that follow.
            Theme::setAppearance(Appearance::Light);
        }

        if (escape) {
            // From the button the keyboard starts on, as a user who presses Escape at once.
            QVERIFY(sheet->button(AgentRunner::Approval::Skip)->hasFocus() || !window.isActiveWindow());
            // The key goes to the focused button and not to the sheet itself, so this also checks
            // that Escape still works from there.
            QTest::keyClick(sheet->button(AgentRunner::Approval::Skip), Qt::Key_Escape);
        } else {
            sheet->button(AgentRunner::Approval(answer))->click();
        }
        // A second click while it fades answers nothing more.
        QVERIFY(!sheet->button(AgentRunner::Approval::Run)->isEnabled());
        // The answer is handled while the event loop runs, and after a skip the agent still has
        // its second reply to get through, so the status and the marker are only read once the run
        // is over.
        QTRY_VERIFY_WITH_TIMEOUT(m_runner->activeRun() && !m_runner->activeRun()->status.isActive(), 10000);
        QCOMPARE(StatusBadge::look(m_runner->activeRun()->status).word, status);
        QCOMPARE(QFile::exists(marker), runs);
        QVERIFY(!presenter.overlay()->isOpen());
    }

    // The sheet shows a command in the order the shell reads it: letters of a right-to-left
    // script keep their stored order ("mv א ב" must not look like "mv ב א"), and a command
    // with hidden characters never reaches it.
    void sheetShowsTheCommandInTheOrderItRuns()
    {
        const QString moved = QStringLiteral("mv א ב");
        QTemporaryDir scratch;
        // One reply with two actions. The first holds U+202E and has to be refused, the second is
        // only right-to-left text and has to reach the sheet. Passing both values to a single
        // arg() fills them in one pass, so a "%2" inside the temporary path would not be replaced.
        script({QStringLiteral("ACTION: touch '%1'\u202Etxt.eipoc\nACTION: %2").arg(scratch.filePath("rapport"), moved), "fin"});
        QWidget window;
        window.resize(1060, 700);
        window.show();
        ApprovalPresenter presenter(m_runner.get(), &window, [](const QString &, const QString &) {});
        m_runner->start(Agent{.name = "Rangement", .mission = "m", .modelID = modelID, .allowsShell = true, .asksApproval = true},
                        m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(presenter.sheet(), 10000);
        ApprovalSheet *sheet = presenter.sheet();
        // The first command was refused before anyone was asked.
        QCOMPARE(sheet->commandText(), moved);
        QVERIFY(m_runner->activeRun()->lines().contains(
            QStringLiteral("Itération 1 — Commande refusée : caractères invisibles ou de contrôle (U+202E).")));
        LogicalTextView *view = sheet->commandView();
        QCOMPARE(view->layoutDirection(), Qt::LeftToRight);
        // Positions mean nothing until the view has been laid out at a real width.
        QTRY_VERIFY(view->width() > 100);
        // Each character must stand strictly to the right of the one stored before it. In "mv א ב"
        // the alef is at index 3 and the bet at index 5; reordered as right-to-left text, the bet
        // would come out left of the alef.
        for (qsizetype i = 1; i < moved.size(); ++i)
            QVERIFY2(view->characterPosition(i).x() > view->characterPosition(i - 1).x(), qPrintable(QString::number(i)));
        // What a copy gives is what runs.
        view->setFocus();
        QTest::keySequence(view, QKeySequence::Copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), moved);
        // Skipping keeps the `mv` from running in the test's working directory.
        sheet->button(AgentRunner::Approval::Skip)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!m_runner->activeRun()->status.isActive(), 10000);
        // An empty directory confirms that the refused `touch` never created its file: the refusal
        // in the log is not just a message.
        QVERIFY(QDir(scratch.path()).isEmpty());
    }

    // Text laid out without bidirectional reordering, where Qt's own layout would reorder it.
    void logicalTextKeepsTheStoredOrder_data()
    {
        // The second column is a control: it says whether Qt's own layout moves the characters of
        // that text. Without it, a row whose text was never reordered would pass and prove
        // nothing; the Latin row shows that the control can also say no.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("reorderedByDefault");
        QTest::newRow("Hebrew words") << "mv א ב" << true;
        QTest::newRow("Arabic words") << "cp مرحبا عالم /tmp" << true;
        QTest::newRow("digits among Hebrew") << "echo א 12 ב" << true;
        // Written out by the log, but never reordered even where one is left.
        QTest::newRow("right-to-left override") << "ls \u202E; rm -rf x" << true;
        QTest::newRow("Latin") << "ls -la ~/Documents" << false;
    }

    void logicalTextKeepsTheStoredOrder()
    {
        QFETCH(QString, text);
        QFETCH(bool, reorderedByDefault);
        const QFont font = monospaceFont(TextStyle{Type::body, Type::regular});
        QTextLayout logical;
        // A width of 10000 keeps each text on one line, so the horizontal positions of all its
        // characters can be compared.
        LogicalText::layOut(logical, text, font, 10000);
        QCOMPARE(logical.lineCount(), 1);
        QTextLayout usual(text, font);
        // The same text, font and width go through a plain QTextLayout, with no override, to see
        // what Qt would do by itself.
        usual.beginLayout();
        usual.createLine().setLineWidth(10000);
        usual.endLayout();
        bool increasing = true;
        bool usualIncreasing = true;
        for (int i = 1; i < text.size(); ++i) {
            // Position i of the text is i + 1 in the layout, after the override's opening.
            increasing = increasing && logical.lineAt(0).cursorToX(i + 1) > logical.lineAt(0).cursorToX(i);
            usualIncreasing = usualIncreasing && usual.lineAt(0).cursorToX(i) > usual.lineAt(0).cursorToX(i - 1);
        }
        QVERIFY(increasing);
        QCOMPARE(!usualIncreasing, reorderedByDefault);
        // A line feed breaks the line; long text wraps.
        QCOMPARE(LogicalText::layOut(logical, text + "\n" + text, font, 10000) > LogicalText::height(text, font, 10000), true);
        QCOMPARE(logical.lineCount(), 2);
    }

    // --- the log --------------------------------------------------------------------

    void logEntryFoldsAndCopies()
    {
        AgentLogModel model;
        AgentLogView view(&model);
        view.resize(420, 190);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        AgentRun run = runWith({"Itération 1 — Exécution de la commande : ls", "Itération 1 — Code de sortie : 0"});
        // Only the second entry gets output, three lines of it; the first stays without, to check
        // that a click on it changes nothing.
        run.entries[1].detail = QStringLiteral("a.txt\nb.txt\nc.txt");
        model.sync(run);
        // These indexes stay usable to the end because the model is not synced again: folding
        // changes how an entry is shown, not which rows exist.
        const QModelIndex plain = model.index(0);
        const QModelIndex folded = model.index(1);
        QTRY_VERIFY(view.visualRect(folded).height() > 0);
        const int foldedHeight = view.visualRect(folded).height();

        // A click on the line with output unfolds it, another folds it back; a line
        // without output has nothing to unfold.
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.visualRect(folded).center());
        QVERIFY(folded.data(AgentLogModel::ExpandedRole).toBool());
        QTRY_VERIFY(view.visualRect(folded).height() > foldedHeight);
        // Once unfolded, the entry is taller and its centre lies over the output. The click
        // therefore aims 4 pixels inside the top-left corner, on the line itself.
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.visualRect(folded).topLeft() + QPoint(4, 4));
        QVERIFY(!folded.data(AgentLogModel::ExpandedRole).toBool());
        QTRY_COMPARE(view.visualRect(folded).height(), foldedHeight);
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.visualRect(plain).center());
        QVERIFY(!plain.data(AgentLogModel::ExpandedRole).toBool());

        // The selected lines go to the clipboard with Ctrl+C, the output under its line.
        view.selectAll();
        QTest::keySequence(&view, QKeySequence::Copy);
        const QString time = AgentLogModel::timeText(run.entries.at(0).date);
        // The second entry is folded again by now, and its output is still copied: what is copied
        // does not depend on what is unfolded. Each output line is indented by ten spaces below
        // its entry.
        const QString expected = time + "  Itération 1 — Exécution de la commande : ls\n" + time
                                 + "  Itération 1 — Code de sortie : 0\n          a.txt\n          b.txt\n          c.txt\n";
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
        QCOMPARE(model.plainText(), expected);
    }

    // --- which agent runs -------------------------------------------------------------

    // The running agent's row says "En cours" until its run ends; launching another one
    // meanwhile says why nothing happens; "Copier le journal" copies the whole log.
    void runningBadgeAndRefusedLaunch()
    {
        const Agent first{.name = "Veille des journaux système", .mission = "m", .modelID = modelID};
        const Agent second{.name = "Résumé quotidien", .mission = "m", .modelID = modelID};
        m_agents->add(second);
        m_agents->add(first);
        // The 400 ms delay keeps the first agent running while the second one is selected and its
        // launch refused.
        script({QJsonObject{{"reply", "lent lent lent lent"}, {"delayMs", 400}}});
        AgentsView view(context());
        view.resize(1060, 700);
        view.show();
        view.screen()->select(first.id);
        QTRY_VERIFY(view.detail());
        QVERIFY(!rowOf(view, first.name)->findChild<StatusBadge *>());
        view.detail()->button(AgentsScreen::Action::Launch)->click();
        // The row is looked up at every poll and checked for null first, since the list may be
        // rebuilt when the run starts.
        QTRY_VERIFY(rowOf(view, first.name) && rowOf(view, first.name)->findChild<StatusBadge *>());
        QCOMPARE(rowOf(view, first.name)->findChild<StatusBadge *>()->word(), QStringLiteral("En cours"));
        QVERIFY(!rowOf(view, second.name)->findChild<StatusBadge *>());

        view.screen()->select(second.id);
        QTRY_VERIFY(view.detail());
        // The notice is empty on selection and appears only after the click, so it answers the
        // refused launch and is not a standing warning.
        QVERIFY(view.detail()->notice().isEmpty());
        view.detail()->button(AgentsScreen::Action::Launch)->click();
        QCOMPARE(view.detail()->notice(), QStringLiteral("Un autre agent est en cours : « Veille des journaux système »"));
        // The refusal must leave the running agent assigned.
        QCOMPARE(m_runner->assignedAgent()->id, first.id);
        for (bool dark : {false, true}) {
            Theme::setAppearance(dark ? Appearance::Dark : Appearance::Light);
            grabIfAsked(&view, dark ? "agents-refused-launch-dark" : "agents-refused-launch-light");
        }
        Theme::setAppearance(Appearance::Light);

        view.screen()->select(first.id);
        QTRY_VERIFY(view.detail() && view.detail()->button(AgentsScreen::Action::Stop));
        view.detail()->button(AgentsScreen::Action::Stop)->click();
        // After the stop the two places differ: the detail keeps the outcome, "Arrêté", while the
        // sidebar row drops its badge, which marks only an agent that is running.
        QTRY_COMPARE(view.detail()->badge()->word(), QStringLiteral("Arrêté"));
        QTRY_VERIFY(!rowOf(view, first.name)->findChild<StatusBadge *>());

        view.detail()->button(AgentsScreen::Action::CopyLog)->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), agentLogText(m_runner->activeRun()->entries));
        QVERIFY(QGuiApplication::clipboard()->text().contains("Mission arrêtée manuellement."));
    }

    // --- the editor ---------------------------------------------------------------------

    void editorExplainsWhatItWillDo()
    {
        AgentsView view(context());
        view.resize(1060, 700);
        view.show();
        view.addButton()->click();
        AgentEditorSheet *sheet = view.editorSheet();
        QVERIFY(sheet);
        // Asking before each command is on for a new agent, and shown with the shell.
        QVERIFY(sheet->approvalSwitch()->isChecked());
        // isHidden() reads the widget's own flag, whatever its parents do, so these checks do not
        // depend on the sheet having finished opening.
        QVERIFY(sheet->approvalRow()->isHidden());
        sheet->shellSwitch()->click();
        QVERIFY(!sheet->approvalRow()->isHidden());
        QVERIFY(sheet->intervalHint()->isHidden());
        sheet->triggerPicker()->setCurrentIndex(2);
        QVERIFY(!sheet->intervalHint()->isHidden());
        QVERIFY(sheet->endlessWarning()->isHidden());
        // Looping with no end condition brings up the warning; the iteration limit removes it. The
        // second click on the box takes the limit away again, so the agent is saved further down
        // with an endless loop.
        sheet->loopSwitch()->click();
        QVERIFY(!sheet->endlessWarning()->isHidden());
        sheet->iterationsBox()->click();
        QVERIFY(sheet->endlessWarning()->isHidden());
        sheet->iterationsBox()->click();

        // The icon field: its menu shows words, and stores the symbol's name.
        auto *iconMenu = sheet->findChild<IconMenuButton *>();
        QVERIFY(iconMenu);
        const QList<QAction *> actions = iconMenu->menu()->actions();
        // The entry is picked by its place in the menu, so adding or moving an icon before it
        // means changing the index 7 here.
        QCOMPARE(actions.at(7)->text(), QStringLiteral("Recherche de document"));
        QVERIFY(!actions.at(7)->icon().isNull());
        actions.at(7)->trigger();
        QCOMPARE(sheet->editor()->icon, QStringLiteral("doc.text.magnifyingglass"));
        QVERIFY(sheet->findChildren<TextLabel *>().end()
                != std::find_if(sheet->findChildren<TextLabel *>().begin(), sheet->findChildren<TextLabel *>().end(),
                                [](TextLabel *label) { return label->text() == QStringLiteral("Icône"); }));
        sheet->nameField()->lineEdit()->setText("Veille du dossier Téléchargements et des pièces jointes");
        sheet->missionField()->textEdit()->setPlainText(
            "Chaque jour, range les fichiers téléchargés dans des dossiers par type et signale les doublons.");
        for (bool dark : {false, true}) {
            Theme::setAppearance(dark ? Appearance::Dark : Appearance::Light);
            grabIfAsked(sheet, dark ? "agent-editor-explained-dark" : "agent-editor-explained-light");
        }
        Theme::setAppearance(Appearance::Light);

        sheet->saveButton()->click();
        // No model was chosen and the loop has no end, yet the agent is saved: the warning informs
        // and does not block. Approval was never touched, so it must be stored as it started, on.
        QCOMPARE(m_agents->agents().size(), 1);
        QVERIFY(m_agents->agents().first().asksApproval);
    }

    void detailShowsTheNextStart()
    {
        const Agent agent{.name = "Sauvegarde", .mission = "m", .modelID = modelID, .trigger = AgentTrigger::interval(300)};
        m_agents->add(agent);
        // Declared before the view, the scheduler outlives it; the context holds only a pointer to
        // it.
        AgentScheduler scheduler(m_agents.get(), m_runner.get(), m_engine.get(), m_models.get());
        AppContext withScheduler = context();
        withScheduler.scheduler = &scheduler;
        AgentsView view(withScheduler);
        view.show();
        view.screen()->select(agent.id);
        QTRY_VERIFY(view.detail());
        QCOMPARE(view.detail()->nextStart(), scheduler.nextStartText(agent.id));
        // Comparing with the scheduler alone would also pass if both texts were empty; the prefix
        // rules that out.
        QVERIFY(view.detail()->nextStart().startsWith(QStringLiteral("Prochain lancement à ")));
    }

    // The sheet stays on screen while it fades out: a second click must not save again,
    // nor add the edited agent a second time.
    void doubleClickSavesOnce_data()
    {
        QTest::addColumn<bool>("editing");
        QTest::newRow("Créer l'agent") << false;
        QTest::newRow("Enregistrer") << true;
    }

    void doubleClickSavesOnce()
    {
        QFETCH(bool, editing);
        const Agent stored{.name = "Veille", .mission = "m", .modelID = modelID};
        if (editing)
            m_agents->add(stored);
        AgentsView view(context());
        view.resize(1060, 700);
        view.show();
        // A mode holding an agent edits it, an empty one creates. Either way the store must end
        // with one agent: added in the first case, replaced in the second.
        view.screen()->openEditor(editing ? AgentEditorMode{stored} : AgentEditorMode{});
        AgentEditorSheet *sheet = view.editorSheet();
        QVERIFY(sheet);
        sheet->nameField()->lineEdit()->setText("Veille bis");
        // Created after the stored agent was added, so the spy counts nothing but the saves made
        // through the sheet.
        QSignalSpy changes(m_agents.get(), &AgentStore::agentsChanged);
        // mouseDClick sends two presses and releases; with the click after it, the button is hit
        // three times for a single save.
        QTest::mouseDClick(sheet->saveButton(), Qt::LeftButton);
        QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
        QCOMPARE(changes.size(), 1);
        QCOMPARE(m_agents->agents().size(), 1);
        QCOMPARE(m_agents->agents().first().name, QStringLiteral("Veille bis"));
    }

    // The tools an agent may call are chosen in the editor and kept with it; with tools, the
    // approval switch is offered even without commands.
    void editorChoosesTheAgentsTools()
    {
        McpConfigStore config;
        // The support directory was cleared, so no server is configured and "tout/echo" is known
        // only from the agent that carries it. The shell stays off in that agent, so the approval
        // row below is shown because of the tool alone.
        ToolServers tools(&config);
        const Agent stored{.name = "Veille", .mission = "m", .modelID = modelID, .tools = {QStringLiteral("tout/echo")}};
        m_agents->add(stored);
        AppContext withTools = context();
        withTools.tools = &tools;
        AgentsView view(withTools);
        view.resize(1060, 700);
        view.show();
        view.screen()->openEditor(AgentEditorMode{stored});
        AgentEditorSheet *sheet = view.editorSheet();
        QVERIFY(sheet && sheet->toolsMenu());
        QCOMPARE(sheet->toolsLabel()->text(), QStringLiteral("Outils : tout/echo"));
        QVERIFY(sheet->approvalRow()->isVisible());
        // Its server is not there now: the tool is still listed, checked, and can be taken away.
        const QList<QAction *> actions = sheet->toolsMenu()->actions();
        QCOMPARE(actions.size(), 1);
        QVERIFY(actions.first()->isChecked());
        // Taking away the last tool must update the label and hide the approval row at once, and
        // the tool must be gone from the agent that build() returns.
        actions.first()->setChecked(false);
        QCOMPARE(sheet->toolsLabel()->text(), QStringLiteral("Aucun outil."));
        QVERIFY(!sheet->approvalRow()->isVisible());
        QVERIFY(sheet->editor()->build().tools.isEmpty());
    }

    // Escape beside a changed editor asks before losing the changes; unchanged, it closes.
    void escapeWithChangesAsks()
    {
        AgentsView view(context());
        view.resize(1060, 700);
        view.show();
        view.addButton()->click();
        AgentEditorSheet *sheet = view.editorSheet();
        // The same overlay serves both openings, so this pointer is kept, while the sheet is
        // fetched again after each opening.
        auto *overlay = view.findChild<SheetOverlay *>();
        QVERIFY(overlay);
        QTest::keyClick(overlay, Qt::Key_Escape);
        // With nothing changed, Escape closes the editor at once, so no waiting is needed.
        QVERIFY(!view.screen()->editor());

        view.addButton()->click();
        sheet = view.editorSheet();
        sheet->nameField()->lineEdit()->setText("Brouillon");
        QTest::keyClick(overlay, Qt::Key_Escape);
        QTRY_VERIFY(sheet->discardQuestion());
        QCOMPARE(sheet->discardQuestion()->text(), QStringLiteral("Abandonner les modifications ?"));
        // The editor stays open for as long as the question is unanswered.
        QVERIFY(view.screen()->editor());
        answerQuestion(sheet->discardQuestion(), QStringLiteral("Continuer la modification"));
        QTRY_VERIFY(!sheet->discardQuestion());
        QVERIFY(view.screen()->editor());
        QCOMPARE(sheet->nameField()->lineEdit()->text(), QStringLiteral("Brouillon"));

        // A click on the backdrop asks the same; "Abandonner" closes without saving.
        QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(2, overlay->height() - 2));
        QTRY_VERIFY(sheet->discardQuestion());
        answerQuestion(sheet->discardQuestion(), QStringLiteral("Abandonner"));
        QVERIFY(!view.screen()->editor());
        QVERIFY(m_agents->agents().isEmpty());
    }

    // --- the screen ---------------------------------------------------------------------

    void emptyScreen()
    {
        AgentsView view(context());
        view.show();
        QCOMPARE(view.subtitle(), QStringLiteral("Aucun agent"));
        QVERIFY(view.emptyList());
        QVERIFY(view.emptyDetail());
        // The button of the empty detail opens the editor in creating mode, as the add button
        // does.
        view.emptyDetail()->actionButton()->click();
        QVERIFY(view.screen()->editor() && view.screen()->editor()->creating());
        QVERIFY(view.editorSheet());
    }

    void createRunPauseStop()
    {
        // The replies and the limit of 50 iterations set below give the run room to be paused and
        // stopped before it ends by itself.
        script({"Je commence.", QJsonObject{{"reply", "Deuxième étape en cours."}, {"delayMs", 100}}, "Encore.", "Toujours."});
        AgentsView view(context());
        view.resize(1100, 760);
        view.show();

        view.addButton()->click();
        AgentEditorSheet *sheet = view.editorSheet();
        QVERIFY(sheet);
        QVERIFY(!sheet->saveButton()->isEnabled());
        sheet->nameField()->lineEdit()->setText("Veille");
        sheet->missionField()->textEdit()->setPlainText("Surveille le dossier.");
        QCOMPARE(sheet->modelMenu()->actions().size(), 1);
        sheet->modelMenu()->actions().first()->trigger();
        sheet->loopSwitch()->click();
        sheet->iterationsBox()->click();
        QVERIFY(sheet->iterationsStepper()->isEnabled());
        sheet->iterationsStepper()->setValue(50);
        sheet->triggerPicker()->setCurrentIndex(2);
        grabIfAsked(sheet, "agent-editor");
        // The interval was chosen only for the picture. The picker goes back to its first entry
        // before saving, as this test starts its agent by hand.
        sheet->triggerPicker()->setCurrentIndex(0);
        sheet->saveButton()->click();
        QCOMPARE(m_agents->agents().size(), 1);
        const Agent agent = m_agents->agents().first();
        QVERIFY(agent.isReady());
        QCOMPARE(agent.endConditions, QList<AgentEndCondition>{AgentEndCondition::maxIterations(50)});
        // Nothing selects the new agent here: saving it must bring up its detail.
        QTRY_VERIFY(view.detail());

        view.detail()->button(AgentsScreen::Action::Launch)->click();
        QTRY_VERIFY(view.detail() && view.detail()->badge());
        QCOMPARE(view.detail()->badge()->word(), QStringLiteral("En cours"));
        // Three lines mean the launch line, the first reply and at least one more, so the run is
        // well under way and lines.at(1) exists further down.
        QTRY_VERIFY_WITH_TIMEOUT(view.logModel()->rowCount() >= 3, 10000);
        QVERIFY(view.detail()->button(AgentsScreen::Action::Pause));

        grabIfAsked(&view, "agent-running");
        view.detail()->button(AgentsScreen::Action::Pause)->click();
        QTRY_COMPARE(view.detail()->badge()->word(), QStringLiteral("En pause"));
        // Pausing swaps the buttons as well as the badge, so Resume is waited for separately.
        QTRY_VERIFY(view.detail()->button(AgentsScreen::Action::Resume));

        view.detail()->button(AgentsScreen::Action::Stop)->click();
        QTRY_COMPARE(view.detail()->badge()->word(), QStringLiteral("Arrêté"));
        QTRY_VERIFY(view.detail()->button(AgentsScreen::Action::Launch));
        QVERIFY(view.detail()->button(AgentsScreen::Action::ClearLog));
        QVERIFY(view.detail()->button(AgentsScreen::Action::Delete));

        // The log shows the run's lines, in order, as they came.
        QCOMPARE(view.logModel()->texts(), m_runner->activeRun()->lines());
        const QStringList lines = view.logModel()->texts();
        QCOMPARE(lines.first(), QStringLiteral("Mission lancée avec le modèle Agent."));
        QCOMPARE(lines.at(1), QStringLiteral("Itération 1 — Je commence."));
        // Gives the index of the first line with this ending, or -1. Matching the end allows for a
        // prefix such as "Itération 1 — ".
        auto position = [&](const QString &end) {
            for (int i = 0; i < lines.size(); ++i) {
                if (lines.at(i).endsWith(end))
                    return i;
            }
            return -1;
        };
        // Being above 1 places the pause after the launch line and the first reply, and also
        // rejects -1. The stop must be the very last line: nothing is logged after it.
        QVERIFY(position("Mission en pause.") > 1);
        QCOMPARE(position("Mission arrêtée manuellement."), lines.size() - 1);

        // Clearing the log keeps the count and the start in its header.
        const QString summary = view.detail()->runSummary();
        view.detail()->button(AgentsScreen::Action::ClearLog)->click();
        QTRY_COMPARE(view.logModel()->rowCount(), 0);
        QCOMPARE(view.detail()->runSummary(), summary);
    }

    void missingModelAndSecondLaunch()
    {
        const Agent gone{.name = "Orphelin", .mission = "m", .modelID = "gone/Model"};
        const Agent other{.name = "Autre", .mission = "m", .modelID = modelID};
        m_agents->add(other);
        // Added last, this agent still comes first in the list, which is why opening the first
        // agent selects it below.
        m_agents->add(gone);
        script({QJsonObject{{"reply", "lent lent lent"}, {"delayMs", 300}}});
        AgentsView view(context());
        // The variable is set only around show(), so views made by other tests do not select an
        // agent by themselves.
        qputenv("NIMBREL_OPEN_FIRST_AGENT", "1");
        view.show();
        qunsetenv("NIMBREL_OPEN_FIRST_AGENT");
        QCOMPARE(view.screen()->selection(), std::optional<QUuid>(gone.id));
        QTRY_VERIFY(view.detail());
        QVERIFY(view.detail()->button(AgentsScreen::Action::Launch)->isEnabled());
        // A missing model does not disable the button. The launch is tried, fails, and leaves one
        // line in the log that says what to do.
        view.detail()->button(AgentsScreen::Action::Launch)->click();
        QTRY_COMPARE(view.detail()->badge()->word(), QStringLiteral("Échec"));
        QCOMPARE(view.logModel()->texts(), QStringList{"Modèle « gone/Model » absent. Installe-le dans la Boutique."});

        // While another agent runs, launching this one does nothing.
        view.screen()->perform(AgentsScreen::Action::Launch, other);
        QVERIFY(view.screen()->isRunning(other));
        view.detail()->button(AgentsScreen::Action::Launch)->click();
        QCOMPARE(m_runner->assignedAgent()->id, other.id);
        // The active mark moved to the other agent's row; this one shows no run any more.
        QTRY_VERIFY(!view.detail()->badge());
        QCOMPARE(view.logModel()->rowCount(), 0);
        m_runner->stop();
    }
};

// The class with Q_OBJECT is declared in a .cpp file, so the code moc generates for it has to be
// included below, after the full declaration.
NIMBREL_TEST_GUI_MAIN(TestAgentsUi)
#include "tst_agents_ui.moc"
