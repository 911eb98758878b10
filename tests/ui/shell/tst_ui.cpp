// The interface shell: environment switches, notifications, sheets, menu commands, the
// engine badge, the symbol table, Help and About, and the design elements whose behaviour
// could break without anyone seeing it.
#include "TestMain.h"

#include "catalogue/ModelStore.h"
#include "core/NotificationCenter.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "ui/shell/AboutView.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/FormElements.h"
#include "ui/shell/EngineStatusBadge.h"
#include "ui/shell/HelpView.h"
#include "ui/kit/LayoutElements.h"
#include "ui/shell/MainWindow.h"
#include "ui/kit/NimbrelInfo.h"
#include "ui/shell/RootView.h"
#include "ui/shell/SheetOverlay.h"
#include "ui/kit/Symbols.h"
#include "ui/kit/Theme.h"
#include "ui/kit/WindowElements.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QRawFont>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <cmath>

#include <memory>

namespace {

// Every symbol name the screens, the help pages and the icon menus of skills and agents use.
const QStringList symbolsInUse{
    "arrow.clockwise", "arrow.down.circle", "arrow.up", "arrow.up.right", "bag", "bolt.fill", "bolt.horizontal.circle", "book",
    "brain.head.profile", "bubble.left.and.bubble.right", "camera.macro", "character.bubble",
    "chart.line.uptrend.xyaxis", "checklist", "checkmark", "checkmark.circle.fill", "checkmark.seal.fill",
    "chevron.down", "chevron.left.forwardslash.chevron.right", "chevron.right", "chevron.up.chevron.down", "circle",
    "clock", "cpu", "cross.case", "curlybraces", "doc", "doc.on.doc", "doc.text", "doc.text.magnifyingglass",
    "exclamationmark.bubble", "exclamationmark.triangle", "exclamationmark.triangle.fill", "film", "globe", "hammer",
    "hand.raised", "info.circle", "internaldrive", "keyboard", "largecircle.fill.circle", "leaf", "lightbulb",
    "line.3.horizontal.decrease.circle", "list.bullet", "lock.shield", "magnifyingglass", "mic", "mic.fill",
    "network", "paperclip", "paperplane", "pause.fill", "pencil", "pencil.and.outline", "person.3",
    "person.crop.circle", "person.text.rectangle", "photo", "play.fill", "plus", "questionmark.circle", "repeat",
    "robot", "shield.lefthalf.filled", "shippingbox", "sparkles", "speedometer", "square.grid.2x2",
    "square.stack.3d.up", "stop.fill", "tag", "text.alignleft", "text.book.closed", "textformat", "translate",
    "trash", "tray", "tray.and.arrow.down", "wand.and.stars", "waveform", "xmark", "xmark.circle.fill",
};

// A main window with its own shared objects, as the application entry builds it.
struct Shell
{
    // Members are destroyed in reverse order: the window goes first, while the store and the
    // notification center that the context points to are still alive. Moving the window above them
    // would leave it with dangling pointers during its destruction.
    ModelStore store;
    NotificationCenter notifications;
    // The store and the notification center are new for each Shell, but the resource governor is
    // the process-wide shared one, so its state carries over from one test to the next.
    AppContext context{.store = &store, .resources = &ResourceGovernor::shared(), .notifications = &notifications};
    std::unique_ptr<MainWindow> window = std::make_unique<MainWindow>(context);
    RootView *root() const { return window->rootView(); }
};

// Records the URLs the link chips hand to the desktop.
class UrlSink : public QObject
{
    Q_OBJECT
public:
    // Kept in the order of arrival, because linkChipsOpenTheirAddress compares the whole list with
    // the expected addresses.
    QList<QUrl> opened;
public Q_SLOTS:
    // QDesktopServices calls this by its name, given as the string "open", so it must stay a slot
    // taking one QUrl. After a rename the code would still compile, but no URL would arrive.
    void open(const QUrl &url) { opened << url; }
};

// Counts the pixels with any opacity at all, so the half-transparent edges of antialiased shapes
// count as much as solid ones. The widget needs no show() first, since grab() renders it off
// screen.
int pixelsDrawn(QWidget &widget)
{
    const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            drawn += qAlpha(image.pixel(x, y)) > 0;
    return drawn;
}

} // namespace

// Qt Test runs each private slot as a test and calls it once per row of the slot with the same
// name plus "_data". Rows hold both the input and the expected result, so a new case is usually
// one more row. Tests share one process, and therefore the environment, the theme and the
// application object; whatever a test changes there must be undone in cleanup() or in the test
// itself.
class TestUi : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests. A failure here stops the whole run, so a machine without the
    // font gets one clear message instead of many puzzling failures further on.
    void initTestCase()
    {
        QVERIFY2(Fonts::load(), "Inter is not installed (fonts-inter)");
        Theme::setAppearance(Appearance::Light);
    }

    // Runs after each test and each data row, also when a check failed and the function returned
    // early. That is why tests may switch the appearance or the window buttons without restoring
    // them on every path.
    void cleanup()
    {
        // Each Shell built later would otherwise start on the tab left here, and the tests that
        // expect to begin on tab 0 would fail.
        qunsetenv("NIMBREL_TAB");
        Theme::setAppearance(Appearance::Light);
        Theme::setWindowButtons(WindowButtonLayout::standard());
    }

    // --- Environment and notifications --------------------------------------------------

    void initialTab_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("tab");
        QTest::newRow("2 opens Agents") << "2" << 2;
        // Numbers beyond the range go to the nearest end: 7 becomes the last tab, 3, and -1
        // becomes 0. This differs from the selectTab notification, where an index out of range is
        // ignored.
        QTest::newRow("7 opens Compétences") << "7" << 3;
        QTest::newRow("3") << "3" << 3;
        QTest::newRow("0") << "0" << 0;
        QTest::newRow("-1") << "-1" << 0;
        QTest::newRow("abc") << "abc" << 0;
        // The text must be an integer as a whole. Neither rounding nor reading up to the point is
        // accepted, as both would give 2 here instead of 0.
        QTest::newRow("2.5 is no integer") << "2.5" << 0;
        QTest::newRow("empty") << "" << 0;
    }

    void initialTab()
    {
        QFETCH(QString, value);
        QFETCH(int, tab);
        // Must come before the Shell is built, because the starting tab is checked straight after
        // construction with nothing else to trigger a change.
        qputenv("NIMBREL_TAB", value.toUtf8());
        Shell shell;
        QCOMPARE(shell.root()->tab(), tab);
        // The window is never shown here, so isVisible() would be false for every space.
        // isVisibleTo() asks whether the space would be visible if the root were.
        QVERIFY(shell.root()->space(tab)->isVisibleTo(shell.root()));
        // Goes over all the buttons, so that a second button left selected is caught as well as a
        // missing selection.
        for (int i = 0; i < RootView::spaceCount; ++i)
            QCOMPARE(shell.root()->topBar()->navButtons()[i]->isSelected(), i == tab);
    }

    void selectTabNotification_data()
    {
        QTest::addColumn<QVariant>("object");
        QTest::addColumn<int>("tab");
        // The second column is the tab expected afterwards. A new Shell starts on tab 0, so 0 in
        // the rows below means that the notification was ignored.
        QTest::newRow("integer") << QVariant(2) << 2;
        QTest::newRow("long integer") << QVariant(qlonglong(3)) << 3;
        QTest::newRow("text holding a number") << QVariant(QStringLiteral("2")) << 0;
        QTest::newRow("no object") << QVariant() << 0;
        // The type decides, not the value: 1.0 is a whole number and a valid index, yet a floating
        // point object is refused, just as the text "2" is.
        QTest::newRow("floating point") << QVariant(1.0) << 0;
        QTest::newRow("out of range") << QVariant(4) << 0;
        QTest::newRow("negative") << QVariant(-1) << 0;
    }

    void selectTabNotification()
    {
        QFETCH(QVariant, object);
        QFETCH(int, tab);
        Shell shell;
        // Created after the Shell, so nothing emitted during construction is counted.
        QSignalSpy changed(shell.root(), &RootView::tabChanged);
        shell.notifications.post(NotificationCenter::selectTab, object);
        QCOMPARE(shell.root()->tab(), tab);
        // An ignored object must not emit tabChanged either, and an accepted one emits it exactly
        // once.
        QCOMPARE(changed.count(), tab == 0 ? 0 : 1);
        // Other names are not for the tab.
        shell.notifications.post(QStringLiteral("Nimbrel.other"), 1);
        // The object 1 is a valid index and no row expects tab 1, so only the notification's name
        // can have kept the tab where it was.
        QCOMPARE(shell.root()->tab(), tab);
    }

    void switchingTabsKeepsEachSpace()
    {
        Shell shell;
        shell.window->show();
        // The visibility checks below need a window that is really on screen, because a child of a
        // hidden window is never visible.
        QVERIFY(QTest::qWaitForWindowExposed(shell.window.get()));
        auto *field = new QLineEdit;
        shell.root()->setSpace(0, field);
        field->setText(QStringLiteral("Bonjour"));
        shell.root()->select(2);
        QVERIFY(!field->isVisible());
        shell.root()->select(0);
        // The same pointer comes back: leaving a tab hides its widget and does not rebuild it.
        // Text typed in a space survives a visit to another tab for that reason.
        QCOMPARE(shell.root()->space(0), field);
        QCOMPARE(field->text(), QStringLiteral("Bonjour"));
        QVERIFY(field->isVisible());
    }

    // --- Sheets ---------------------------------------------------------------------------

    void presentingTheSameSheetTwiceDoesNothing()
    {
        Shell shell;
        shell.root()->present(RootView::AuxiliarySheet::About);
        // Polled, so that present() is free to open the sheet from the event loop and not within
        // the call.
        QTRY_COMPARE(shell.root()->auxiliary(), std::optional(RootView::AuxiliarySheet::About));
        QWidget *card = shell.root()->sheets()->card();
        QVERIFY(card);
        QSignalSpy changed(shell.root(), &RootView::auxiliaryChanged);
        shell.root()->present(RootView::AuxiliarySheet::About);
        // Gives a change that was merely queued time to happen. Without the wait, a count of zero
        // would prove nothing about deferred work.
        QTest::qWait(50);
        QCOMPARE(changed.count(), 0);
        // An unchanged card shows that the sheet was neither closed and reopened nor built again,
        // so whatever the user had scrolled or chosen in it is kept.
        QCOMPARE(shell.root()->sheets()->card(), card);
    }

    void helpWhileAboutIsShownSwitchesAfterAPause()
    {
        Shell shell;
        shell.notifications.post(NotificationCenter::showAbout);
        QTRY_COMPARE(shell.root()->auxiliary(), std::optional(RootView::AuxiliarySheet::About));

        // Started before the notification is posted, so the time measured contains the whole
        // pause.
        QElapsedTimer clock;
        clock.start();
        shell.notifications.post(NotificationCenter::showHelp);
        // About closes at once; Help opens only after the pause.
        QCOMPARE(shell.root()->auxiliary(), std::nullopt);
        // Checked without returning to the event loop: the first sheet must be gone by the time
        // post() returns.
        QVERIFY(!shell.root()->sheets()->isOpen());
        QTRY_COMPARE(shell.root()->auxiliary(), std::optional(RootView::AuxiliarySheet::Help));
        // Only a lower limit is tested. The polling above and a busy machine can lengthen the
        // measured time, so an upper limit would fail at random.
        QVERIFY2(clock.elapsed() >= 270, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(qobject_cast<HelpView *>(shell.root()->sheets()->content()));
    }

    void helpAsksForAboutThroughTheNotification()
    {
        Shell shell;
        // Unlike present(), setAuxiliary() is expected to act at once: the next line already reads
        // the sheet's content.
        shell.root()->setAuxiliary(RootView::AuxiliarySheet::Help);
        auto *help = qobject_cast<HelpView *>(shell.root()->sheets()->content());
        QVERIFY(help);
        // The button looked for below belongs to this chapter's page, so the chapter has to be
        // chosen before the buttons are collected.
        help->setChapter(HelpView::Chapter::Auteur);
        QSignalSpy posted(&shell.notifications, &NotificationCenter::posted);
        const QList<NimbrelButton *> buttons = help->findChildren<NimbrelButton *>();
        // The button is found by its visible text, so a change of that label has to be made here
        // too.
        auto about = std::find_if(buttons.begin(), buttons.end(),
                                  [](NimbrelButton *b) { return b->text() == QStringLiteral("À propos de Nimbrel"); });
        QVERIFY(about != buttons.end());
        (*about)->click();
        QCOMPARE(posted.count(), 1);
        // The first call to first() takes the only emission, the second its first argument, the
        // name of the notification.
        QCOMPARE(posted.first().first().toString(), NotificationCenter::showAbout);
        // Help is still open when the request arrives, so About comes up only after the switch,
        // hence the polling.
        QTRY_COMPARE(shell.root()->auxiliary(), std::optional(RootView::AuxiliarySheet::About));
    }

    void sheetsCloseByEscapeAndByTheirButton()
    {
        Shell shell;
        shell.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(shell.window.get()));
        shell.root()->setAuxiliary(RootView::AuxiliarySheet::Help);
        QWidget *card = shell.root()->sheets()->card();
        QVERIFY(card);
        // Sent straight to the card, so the result doesn't depend on which widget has the keyboard
        // focus.
        QTest::keyClick(card, Qt::Key_Escape);
        QCOMPARE(shell.root()->auxiliary(), std::nullopt);
        // The state is cleared at once, as the line above requires, whereas the overlay may stay
        // visible a little longer while it closes.
        QTRY_VERIFY(!shell.root()->sheets()->isVisible());

        shell.root()->setAuxiliary(RootView::AuxiliarySheet::About);
        auto *about = qobject_cast<AboutView *>(shell.root()->sheets()->content());
        QVERIFY(about);
        const QList<NimbrelButton *> buttons = about->findChildren<NimbrelButton *>();
        // The close button is the only NimbrelButton in About. findChildren() also returns
        // subclasses, so the link chips must not derive from NimbrelButton, and a second button
        // added to the sheet would fail here.
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons.first()->toolTip(), QStringLiteral("Fermer"));
        buttons.first()->click();
        QCOMPARE(shell.root()->auxiliary(), std::nullopt);
    }

    // A sheet taller than the window's room (its height less twice the top inset) is made
    // shorter, never below its minimum height; a sheet that fits, or of fixed size, keeps its size.
    void sheetsFitTheWindow_data()
    {
        QTest::addColumn<int>("window");
        QTest::addColumn<int>("minimum");
        QTest::addColumn<int>("height");
        // Taken from the default style and not written as a number, so the expected heights follow
        // a change of the inset. The rows hold for an inset of up to 50: beyond that the 700 high
        // sheet no longer fits the 800 high window.
        const int inset = SheetStyle().topInset;
        QTest::newRow("room enough") << 800 << 400 << 700;
        QTest::newRow("short window") << 600 << 400 << 600 - 2 * inset;
        // The room is 300 less twice the inset, below the minimum of 400, so the minimum wins and
        // the sheet is taller than the window.
        QTest::newRow("shorter than the minimum") << 300 << 400 << 400;
        // The minimum equals the sheet's own height of 700, which leaves nothing to shrink even
        // though the window has only 600.
        QTest::newRow("fixed size") << 600 << 700 << 700;
    }

    void sheetsFitTheWindow()
    {
        QFETCH(int, window);
        QFETCH(int, minimum);
        QWidget host;
        host.resize(900, window);
        auto *overlay = new SheetOverlay(&host);
        auto *sheet = new QWidget;
        sheet->setMinimumHeight(minimum);
        // The size a sheet has when it is opened is the one it asks for; open() starts from these
        // 700 pixels.
        sheet->resize(500, 700);
        overlay->open(sheet);
        // Read right after open(), on a host that is never shown: the fitting happens inside the
        // call and doesn't wait for a layout pass or a resize event.
        QTEST(sheet->height(), "height");
        // The card takes the height of the sheet exactly. If it kept the original height, it would
        // stick out beyond a shortened sheet.
        QCOMPARE(overlay->card()->height(), sheet->height());
    }

    // --- Menu commands --------------------------------------------------------------------

    void menuCommandsPostTheirNotification_data()
    {
        QTest::addColumn<int>("action"); // 0–3 navigation, 4 help, 5 about
        QTest::addColumn<QString>("text");
        QTest::addColumn<QKeySequence>("shortcut");
        QTest::addColumn<QString>("notification");
        QTest::addColumn<QVariant>("object");
        // The shortcut keys count from 1 and the tabs from 0, so Ctrl+1 sends the index 0. The
        // object is an int because the receiver refuses text and floating point numbers.
        QTest::newRow("Mes modèles") << 0 << "Mes modèles" << QKeySequence(Qt::CTRL | Qt::Key_1)
                                     << NotificationCenter::selectTab << QVariant(0);
        QTest::newRow("Boutique") << 1 << "Boutique" << QKeySequence(Qt::CTRL | Qt::Key_2)
                                  << NotificationCenter::selectTab << QVariant(1);
        QTest::newRow("Agents") << 2 << "Agents" << QKeySequence(Qt::CTRL | Qt::Key_3) << NotificationCenter::selectTab
                                << QVariant(2);
        QTest::newRow("Compétences") << 3 << "Compétences" << QKeySequence(Qt::CTRL | Qt::Key_4)
                                     << NotificationCenter::selectTab << QVariant(3);
        QTest::newRow("Aide") << 4 << "Aide Nimbrel" << QKeySequence(Qt::CTRL | Qt::Key_Question)
                              << NotificationCenter::showHelp << QVariant();
        // An empty key sequence stands for a command without a shortcut, and an invalid QVariant
        // for a notification without an object.
        QTest::newRow("À propos") << 5 << "À propos de Nimbrel" << QKeySequence() << NotificationCenter::showAbout
                                  << QVariant();
    }

    void menuCommandsPostTheirNotification()
    {
        QFETCH(int, action);
        QFETCH(QKeySequence, shortcut);
        QFETCH(QString, notification);
        QFETCH(QVariant, object);
        Shell shell;
        QList<QAction *> actions = shell.window->navigationActions();
        // Appended in this order so that the list matches the "action" column: 0 to 3 are the
        // tabs, then 4 is help and 5 is about.
        actions << shell.window->helpAction() << shell.window->aboutAction();
        QAction *command = actions[action];
        QTEST(command->text(), "text");
        QCOMPARE(command->shortcut(), shortcut);
        QVERIFY(shell.window->actions().contains(command)); // reachable by its shortcut

        QSignalSpy posted(&shell.notifications, &NotificationCenter::posted);
        command->trigger();
        // One trigger must post one notification. A command connected twice would show up here and
        // nowhere in the resulting tab.
        QCOMPARE(posted.count(), 1);
        QCOMPARE(posted.first()[0].toString(), notification);
        QCOMPARE(posted.first()[1], object);
    }

    void shortcutSwitchesTab()
    {
        Shell shell;
        shell.window->show();
        // Qt delivers shortcuts only in the active window, and a test window isn't certain to be
        // activated by show() alone.
        QApplication::setActiveWindow(shell.window.get());
        QVERIFY(QTest::qWaitForWindowActive(shell.window.get()));
        QTest::keyClick(shell.window.get(), Qt::Key_3, Qt::ControlModifier);
        // Ctrl+3 leads to index 2, the third tab.
        QCOMPARE(shell.root()->tab(), 2);
        // F1 opens Help too, in addition to the Ctrl+? that the command reports as its shortcut.
        QTest::keyClick(shell.window.get(), Qt::Key_F1);
        QTRY_COMPARE(shell.root()->auxiliary(), std::optional(RootView::AuxiliarySheet::Help));
    }

    // --- Engine badge ---------------------------------------------------------------------

    void badgeFollowsEngineState_data()
    {
        QTest::addColumn<EngineState>("state");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QColor>("tint");
        QTest::addColumn<QString>("toolTip");
        const QString local = QStringLiteral("État du moteur llama.cpp local.");
        // The tint is worked out when the rows are built, so rows and badge must see the same
        // appearance. Both run in light, which initTestCase() and cleanup() make sure of.
        QTest::newRow("idle") << EngineState::idle() << "Moteur à installer" << Theme::palette().secondary << local;
        // The progress is a fraction from 0 to 1 and is shown as a percentage: 0.42 gives "42 %",
        // 1.0 gives "100 %".
        QTest::newRow("installing") << EngineState::installingEngine(0.42) << "Moteur 42 %" << NimbrelTheme::blue()
                                    << local;
        QTest::newRow("installing, done") << EngineState::installingEngine(1.0) << "Moteur 100 %"
                                          << NimbrelTheme::blue() << local;
        QTest::newRow("ready") << EngineState::ready() << "Moteur prêt" << NimbrelTheme::mint() << local;
        QTest::newRow("loading") << EngineState::loading() << "Chargement…" << NimbrelTheme::blue() << local;
        // The model's identifier must not appear in the label, which stays the same whichever
        // model runs.
        QTest::newRow("running") << EngineState::running("a/b") << "Modèle actif" << NimbrelTheme::mint() << local;
        // On failure the engine's own message replaces the usual tooltip, while the label stays
        // short and general.
        QTest::newRow("failed") << EngineState::failed("Le serveur n'a pas démarré.") << "Erreur moteur"
                                << NimbrelTheme::coral() << "Le serveur n'a pas démarré.";
    }

    void badgeFollowsEngineState()
    {
        QFETCH(EngineState, state);
        QFETCH(QColor, tint);
        // A badge without an engine is allowed: display() alone drives it, so each state can be
        // tested without bringing a real engine into it.
        EngineStatusBadge badge(nullptr);
        badge.display(state);
        QTEST(badge.text(), "label");
        QTEST(badge.toolTip(), "toolTip");
        QCOMPARE(EngineStatusBadge::tint(state).color(), tint);
        // isVisible() is false for all children until the badge itself is shown, so the checks on
        // the indicators need this.
        badge.show();
        // Exactly one indicator: a dot (pulsing only while running), a spinner, or the warning.
        const auto *dot = badge.findChild<StatusDot *>();
        const auto *spinner = badge.findChild<ProgressSpinner *>();
        const auto *warning = badge.findChild<SymbolView *>();
        const bool spinning = state.kind == EngineState::Kind::InstallingEngine || state.kind == EngineState::Kind::Loading;
        // All three indicators exist in every state and are only shown or hidden. Creating one on
        // demand would make the pointers used here null.
        QCOMPARE(spinner->isVisible(), spinning);
        QCOMPARE(warning->isVisible(), state.kind == EngineState::Kind::Failed);
        QCOMPARE(dot->isVisible(), !spinning && state.kind != EngineState::Kind::Failed);
        QCOMPARE(dot->pulsing(), state.kind == EngineState::Kind::Running);
    }

    // A click on the badge offers the "Processeur graphique" choice, which the engine keeps.
    void badgeMenuChoosesTheGpuSetting()
    {
        EngineManager engine;
        EngineStatusBadge badge(&engine);
        // Stands in for the menu as the parent handed to menuActions(); a plain widget is enough,
        // as nothing is popped up.
        QWidget menu;
        QList<QAction *> actions = badge.menuActions(&menu);
        QCOMPARE(actions.size(), 2); // nothing runs: no placement line
        QCOMPARE(actions.at(0)->text(), QStringLiteral("Automatique"));
        QCOMPARE(actions.at(1)->text(), QStringLiteral("Désactivé"));
        // Automatic is the starting choice, and the two entries exclude each other, so both are
        // checked every time.
        QVERIFY(actions.at(0)->isChecked() && !actions.at(1)->isChecked());
        actions.at(1)->trigger();
        QVERIFY(!engine.gpuAllowed());
        // Asked for again because the marks that matter are those of the next menu opened. They
        // must come from the engine's setting and not from the actions triggered before.
        actions = badge.menuActions(&menu);
        QVERIFY(!actions.at(0)->isChecked() && actions.at(1)->isChecked());
        actions.at(0)->trigger();
        QVERIFY(engine.gpuAllowed());
    }

    void badgeObservesTheEngineManager()
    {
        EngineManager engine;
        // Declared after the engine it observes, so it is destroyed first.
        EngineStatusBadge badge(&engine);
        // No state was passed to display(): the badge has to read the engine's current state when
        // it is built, not just wait for the next change.
        QCOMPARE(badge.text(), QStringLiteral("Moteur à installer"));
        engine.stop(); // with no server, the state becomes ready
        QCOMPARE(badge.text(), QStringLiteral("Moteur prêt"));
    }

    // --- Symbols --------------------------------------------------------------------------

    void everySymbolInUseHasAGlyph()
    {
        const QRawFont font = QRawFont::fromFont(Symbols::font(12));
        // Qt silently replaces a missing font by another one. Comparing the family name catches
        // this, where a validity check alone would accept the substitute and test the wrong
        // glyphs.
        QVERIFY2(font.isValid() && font.familyName() == Fonts::symbolFamily(),
                 "Material Icons is not installed (fonts-material-design-icons-iconfont)");
        for (const QString &name : symbolsInUse) {
            // Has to be checked as well as the glyph: an unknown name yields the fallback glyph,
            // which the font supports, so the next check alone would pass for a name with a typing
            // error.
            QVERIFY2(Symbols::contains(name), qPrintable(name));
            QVERIFY2(font.supportsCharacter(Symbols::glyph(name)), qPrintable(name));
        }
        // Covers the rest of the table, the names that symbolsInUse doesn't list, so that no entry
        // points to a character the font lacks.
        for (const QString &name : Symbols::names())
            QVERIFY2(font.supportsCharacter(Symbols::glyph(name)), qPrintable(name));
    }

    void unknownSymbolsDrawTheFallback()
    {
        QVERIFY(!Symbols::contains(u"not.a.symbol"));
        QCOMPARE(Symbols::glyph(u"not.a.symbol"), Symbols::fallbackGlyph());
        // White space around a name is ignored, so a name typed or pasted with a space or a line
        // break still finds its symbol.
        QCOMPARE(Symbols::glyph(u"  sparkles \n"), Symbols::glyph(u"sparkles"));
        QVERIFY(QRawFont::fromFont(Symbols::font(12)).supportsCharacter(Symbols::fallbackGlyph()));
        SymbolView typed(QStringLiteral("mon.icone.perso"), 20);
        QVERIFY(pixelsDrawn(typed) > 20);
    }

    // --- Help and About -------------------------------------------------------------------

    void helpChaptersInOrder()
    {
        QStringList rawValues;
        QStringList titles;
        for (const HelpView::ChapterInfo &info : HelpView::chapters()) {
            rawValues << info.rawValue;
            titles << info.title;
        }
        // The raw values are tested apart from the titles: changing a title for display must leave
        // the raw value alone.
        QCOMPARE(rawValues, (QStringList{"demarrage", "onglets", "astuces", "confidentialite", "auteur"}));
        QCOMPARE(titles, (QStringList{"Démarrage rapide", "Les quatre espaces", "Astuces & raccourcis",
                                      "Confidentialité", "À propos de l'auteur"}));
        // The rows are read back from a real view, so the list of chapters and what the user sees
        // can't differ in order or wording.
        HelpView help(nullptr);
        QStringList rows;
        for (const ChapterRow *row : help.chapterRows())
            rows << row->text();
        QCOMPARE(rows, titles);
    }

    // The team is named in the middle of sentences without a capital.
    void helpNamesTheTeamInASentence()
    {
        HelpView help(nullptr);
        help.setChapter(HelpView::Chapter::Auteur);
        QStringList texts;
        for (const QLabel *label : help.findChildren<QLabel *>())
            texts << label->text();
        // On failure the message lists every label found, which shows at once how the sentence
        // came out.
        QVERIFY2(texts.contains(QStringLiteral("Aide rédigée par l'équipe Nimbrel.")), qPrintable(texts.join(" | ")));
        // The labels are joined with a space, so the wrong capital is found even if "par" and the
        // name sit in two neighbouring labels.
        QVERIFY(!texts.join(QLatin1Char(' ')).contains(QStringLiteral("par L'équipe")));
    }

    void helpChevronMarksTheCurrentChapter()
    {
        HelpView help(nullptr);
        // Collects every marked row, not just the first, so the comparisons below also fail when
        // an old chevron stays behind. The rows are fetched anew at each call.
        const auto chevrons = [&] {
            QList<int> marked;
            for (int i = 0; i < help.chapterRows().size(); ++i)
                if (help.chapterRows()[i]->showsChevron())
                    marked << i;
            return marked;
        };
        QCOMPARE(help.chapter(), HelpView::Chapter::Demarrage);
        QCOMPARE(chevrons(), QList<int>{0});

        // Row 3 is the fourth chapter, "confidentialite", in the order fixed by
        // helpChaptersInOrder.
        help.chapterRows()[3]->click();
        QCOMPARE(help.chapter(), HelpView::Chapter::Confidentialite);
        QCOMPARE(chevrons(), QList<int>{3});

        // The current chapter again: nothing is rebuilt.
        QWidget *page = help.page();
        help.chapterRows()[3]->click();
        // The same pointer means that the page was kept, so a second click doesn't throw away the
        // reader's place in it.
        QCOMPARE(help.page(), page);
        QCOMPARE(chevrons(), QList<int>{3});
    }

    void versionFallsBackToOnePointZero()
    {
        // The version belongs to the application object and cleanup() doesn't reset it, so it is
        // saved here and put back at the end.
        const QString saved = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QString());
        QCOMPARE(NimbrelInfo::version(), QStringLiteral("1.0"));
        // The views are built while the version is empty, so their texts must come from the
        // fallback and not from the application's raw, empty value.
        HelpView help(nullptr);
        const QList<QLabel *> labels = help.findChildren<QLabel *>();
        QVERIFY(std::any_of(labels.begin(), labels.end(),
                            [](QLabel *l) { return l->text() == QStringLiteral("Nimbrel · version 1.0"); }));
        AboutView about;
        const QList<NimbrelPill *> pills = about.findChildren<NimbrelPill *>();
        QVERIFY(std::any_of(pills.begin(), pills.end(),
                            [](NimbrelPill *p) { return p->text() == QStringLiteral("Version 1.0"); }));
        QCoreApplication::setApplicationVersion(QStringLiteral("2.3"));
        // The second value is seen without a restart: version() reads the application's version at
        // each call and doesn't keep the first answer.
        QCOMPARE(NimbrelInfo::version(), QStringLiteral("2.3"));
        QCoreApplication::setApplicationVersion(saved);
    }

    void linkChipsOpenTheirAddress()
    {
        UrlSink sink;
        // Only https links are caught. A chip with another scheme would go past the sink to the
        // real desktop, so the three addresses have to be https.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
        AboutView about;
        QStringList titles;
        // findChildren() returns siblings in the order they were added to their parent, which is
        // what allows titles and addresses to be compared as ordered lists.
        for (NimbrelLinkChip *chip : about.findChildren<NimbrelLinkChip *>()) {
            titles << chip->text();
            chip->click();
        }
        // Done before the comparisons, because a failed QCOMPARE returns from the function at once
        // and would skip it.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QCOMPARE(titles, (QStringList{NimbrelInfo::websiteTitle(), "GitHub", "Documentation"}));
        QCOMPARE(sink.opened, (QList<QUrl>{NimbrelInfo::website(), NimbrelInfo::github(), NimbrelInfo::documentation()}));
    }

    // --- Design elements ------------------------------------------------------------------

    void emptyStateShowsItsButtonOnlyWithTitleAndAction_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("withAction");
        QTest::addColumn<bool>("button");
        QTest::newRow("both") << "Créer un agent" << true << true;
        QTest::newRow("title only") << "Créer un agent" << false << false;
        // A button without a title would be an empty shape, so the action alone isn't enough;
        // likewise a title without an action would give a button that does nothing.
        QTest::newRow("action only") << "" << true << false;
        QTest::newRow("neither") << "" << false << false;
    }

    void emptyStateShowsItsButtonOnlyWithTitleAndAction()
    {
        QFETCH(QString, title);
        QFETCH(bool, withAction);
        QFETCH(bool, button);
        int runs = 0;
        // Left empty unless the row wants an action. An empty std::function is how the view is
        // told that there is none.
        std::function<void()> action;
        if (withAction)
            action = [&runs] { ++runs; };
        EmptyStateView view(QStringLiteral("person.3"), QStringLiteral("Pilotez vos agents"), QStringLiteral("…"),
                            NimbrelTheme::mint(), title, action);
        QCOMPARE(view.actionButton() != nullptr, button);
        // Besides the null pointer, no button may exist among the children at all, so one that is
        // merely hidden fails too.
        QCOMPARE(view.findChildren<NimbrelButton *>().size(), button ? 1 : 0);
        if (button) {
            view.actionButton()->click();
            QCOMPARE(runs, 1);
        }
    }

    void searchFieldClearButton()
    {
        NimbrelSearchField field(QStringLiteral("Filtrer"));
        // Needed for the isVisible() checks, which would be false throughout in a field that is
        // not shown.
        field.show();
        QSignalSpy changed(&field, &NimbrelSearchField::textChanged);
        QVERIFY(!field.clearButton()->isVisible());
        QTest::keyClicks(field.lineEdit(), QStringLiteral("q"));
        QVERIFY(field.clearButton()->isVisible());
        QCOMPARE(field.text(), QStringLiteral("q"));
        field.clearButton()->click();
        QCOMPARE(field.text(), QString());
        QVERIFY(!field.clearButton()->isVisible());
        // One change for the typed "q" and one for the clearing. A clear button that emitted the
        // signal itself, on top of the line edit's own, would make it three.
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.last().first().toString(), QString());
    }

    void typingDotsAdvanceInOrder()
    {
        TypingDots dots;
        dots.show();
        QCOMPARE(dots.phase(), 0);
        // Starts with the phase just checked, so the first entry added is the first real step.
        QList<int> seen{0};
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // The lambda runs at each poll and notes the phase only when it differs from the
                // last one. A phase must therefore last longer than the interval between two
                // polls, or a step would be missed.
                if (seen.last() != dots.phase())
                    seen << dots.phase();
                return seen.size() >= 5;
            }(),
            5000);
        // There are three phases, so after 2 comes 0 again. Only the first five are compared
        // because the macro evaluates the lambda once more after it has succeeded, which can add a
        // sixth.
        QCOMPARE(seen.mid(0, 5), (QList<int>{0, 1, 2, 0, 1}));
        dots.hide();
        dots.show();
        QCOMPARE(dots.phase(), 0); // starts again each time it is shown
    }

    void navButtonHoverAndSelection()
    {
        NimbrelNavButton button(QStringLiteral("Boutique"), QStringLiteral("bag"), QStringLiteral("Boutique (Ctrl+2)"));
        QCOMPARE(button.toolTip(), QStringLiteral("Boutique (Ctrl+2)"));
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        // The events are made by hand, so the result doesn't depend on where the real pointer is.
        // The three points are the local, the window and the global position.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&button, &enter);
        QVERIFY(button.isHovering());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&button, &leave);
        QVERIFY(!button.isHovering());
        button.setSelected(true, false);
        QVERIFY(button.isSelected());
    }

    // Return and Enter activate a focused button as Space does, a kit button or a row; with a
    // modifier (Ctrl+Return sends a message) they are left alone, and a toggle is not flipped.
    void returnActivatesTheFocusedButton_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("clicks");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << 1;
        // The Enter key of the numeric pad arrives with KeypadModifier set. A check for "no
        // modifiers at all" would wrongly refuse it, so that flag must not count as one like Ctrl.
        QTest::newRow("Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 1;
        QTest::newRow("Ctrl+Return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << 0;
    }

    void returnActivatesTheFocusedButton()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *install = new NimbrelButton(QStringLiteral("Installer"), {}, ButtonStyle::primary());
        auto *row = new SelectableRow(nullptr);
        layout->addWidget(install);
        layout->addWidget(row);
        window.show();
        // A widget gets the keyboard focus only in an active window, so the keys must not be sent
        // before this.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // The casts give both entries the same type, without which the braced list could not be
        // looped over.
        for (QAbstractButton *button : {static_cast<QAbstractButton *>(install), static_cast<QAbstractButton *>(row)}) {
            QSignalSpy clicked(button, &QAbstractButton::clicked);
            button->setFocus(Qt::TabFocusReason);
            QTest::keyClick(button, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
            QTEST(int(clicked.size()), "clicks");
        }
        auto *toggle = new NimbrelSwitch;
        layout->addWidget(toggle);
        // A child added to a window that is already visible stays hidden until it is shown, and a
        // hidden widget can't take the focus.
        toggle->show();
        toggle->setFocus(Qt::TabFocusReason);
        QTest::keyClick(toggle, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // Expected for all three rows: even plain Return, which clicks the buttons above, leaves
        // the switch as it was.
        QVERIFY(!toggle->isChecked());
    }

    // A focused control is seen at a glance: its ring differs from what is under it by at least
    // 3:1 somewhere around it, on the brand gradient, on a secondary button and on the selected
    // tab, in both appearances.
    void theFocusRingStandsOut_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("control");
        // Two appearances by three controls give six rows, named for instance "primary, dark".
        for (const bool dark : {false, true}) {
            const char *appearance = dark ? "dark" : "light";
            for (const char *control : {"primary", "secondary", "selected tab"})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(control, appearance))) << dark << QString::fromLatin1(control);
        }
    }

    void theFocusRingStandsOut()
    {
        QFETCH(bool, dark);
        QFETCH(QString, control);
        Theme::setAppearance(dark ? Appearance::Dark : Appearance::Light);
        // Declared before the window, so it runs after the window is gone and the widgets under
        // test never see the change back to light.
        const auto restore = qScopeGuard([] { Theme::setAppearance(Appearance::Light); });
        QWidget window;
        window.setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(&window);
        QAbstractButton *button = nullptr;
        if (control == QLatin1String("selected tab")) {
            auto *tab = new NimbrelNavButton(QStringLiteral("Boutique"), QStringLiteral("bag"), QStringLiteral("Boutique"));
            tab->setSelected(true, false);
            button = tab;
        } else {
            button = new NimbrelButton(QStringLiteral("Installer"), {},
                                       control == QLatin1String("primary") ? ButtonStyle::primary() : ButtonStyle::secondary());
        }
        layout->addWidget(button);
        // A second widget to hold the focus. A newly activated window may focus its first widget,
        // and then the picture "at rest" would already contain the ring.
        auto *other = new NimbrelButton(QStringLiteral("Autre"), {}, ButtonStyle::secondary());
        layout->addWidget(other);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        other->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(!button->hasFocus());
        // Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted.
        // The weights add up to 1, so white gives 1 and black 0.
        const auto luminance = [](QRgb pixel) {
            const auto channel = [](int value) {
                const double c = value / 255.0;
                return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * channel(qRed(pixel)) + 0.7152 * channel(qGreen(pixel)) + 0.0722 * channel(qBlue(pixel));
        };
        const QImage rest = button->grab().toImage();
        // Focus is given as the Tab key gives it, the case in which a keyboard user depends on the
        // ring.
        button->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(button->hasFocus());
        const QImage focused = button->grab().toImage();
        // The pixels are compared one to one, which makes sense only if the focus doesn't change
        // the size of the button.
        QCOMPARE(focused.size(), rest.size());
        // Not a stray pixel: at least half a ring's length differs by 3:1 or more.
        int standingOut = 0;
        for (int y = 0; y < rest.height(); ++y) {
            for (int x = 0; x < rest.width(); ++x) {
                const double a = luminance(rest.pixel(x, y)), b = luminance(focused.pixel(x, y));
                // The WCAG contrast ratio, lighter over darker. Luminances of 0.5 and 0.1 give
                // 0.55 / 0.15, about 3.7, and count; 0.5 and 0.2 give 0.55 / 0.25 = 2.2 and don't.
                standingOut += (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05) >= 3.0;
            }
        }
        // A ring one pixel wide has about 2 × (width + height) pixels, so width + height is half
        // of it. For a picture of 120 by 40 at least 160 pixels must stand out.
        QVERIFY2(standingOut >= rest.width() + rest.height(), qPrintable(QString::number(standingOut)));
    }

    // The top bar's drag area: a press alone, or a jitter under the drag distance, moves
    // nothing (the window manager is not handed the pointer, so a double click reaches the
    // window); a real drag moves the window; a double click toggles maximised.
    void dragHandleMovesOnlyOnADragAndMaximisesOnADoubleClick()
    {
        QWidget window;
        window.resize(400, 300);
        auto *handle = new WindowDragHandle(&window);
        handle->setGeometry(0, 0, 400, 40);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QPoint start = window.pos();
        // The global position is computed from the window's place at the moment of sending, as
        // with a real pointer. Press, move and release can therefore be given in the handle's own
        // coordinates.
        const auto send = [handle](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
            QMouseEvent event(type, QPointF(at), QPointF(handle->mapToGlobal(at)), Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(handle, &event);
        };
        send(QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton);
        // One pixel each way is a distance of 2, well under Qt's default drag distance of 10.
        send(QEvent::MouseMove, {11, 11}, Qt::LeftButton);
        QCOMPARE(window.pos(), start);
        send(QEvent::MouseMove, {60, 40}, Qt::LeftButton);
        // From the press at (10, 10) to (60, 40) makes (50, 30). The whole way counts from the
        // press, not from the point where the drag was recognised. Polled, since the platform may
        // move the window later.
        QTRY_COMPARE(window.pos(), start + QPoint(50, 30));
        send(QEvent::MouseButtonRelease, {60, 40}, Qt::NoButton);

        QVERIFY(!window.isMaximized());
        // Qt reports a double click as press, release, then MouseButtonDblClick, so the handle is
        // given the same sequence. The first press must not start a move that would swallow the
        // rest.
        send(QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, {10, 10}, Qt::NoButton);
        send(QEvent::MouseButtonDblClick, {10, 10}, Qt::LeftButton);
        QTRY_VERIFY(window.isMaximized());
    }

    void textFollowsTheAppearance()
    {
        TextLabel label(QStringLiteral("Nimbrel"), {Type::body, Type::regular}, Tint::secondary());
        QCOMPARE(label.palette().color(QPalette::WindowText), Palette::light().secondary);
        QSignalSpy changed(&Theme::instance(), &Theme::changed);
        Theme::setAppearance(Appearance::Dark);
        // One switch gives one signal; widgets that restyle themselves on it would otherwise do
        // the work twice.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(QApplication::palette().color(QPalette::Window), Palette::darkPalette().window);
        // The label was built in light and is not touched in between, so it has to follow the
        // signal by itself. The application's palette alone would not give it the secondary tint.
        QCOMPARE(label.palette().color(QPalette::WindowText), Palette::darkPalette().secondary);
    }

    // --- Window helpers -------------------------------------------------------------------

    void windowPlacement_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<bool>("lost");
        QTest::newRow("on the first screen") << QRect(100, 100, 1200, 800) << false;
        // The second screen covers x from 1920 to 3199 and y from 0 to 1023, so this frame shares
        // just its top left pixel with it. One pixel is enough not to be lost.
        QTest::newRow("one pixel on the second") << QRect(3199, 1023, 1200, 800) << false;
        QTest::newRow("on a screen no longer there") << QRect(3300, 100, 1200, 800) << true;
        // Its columns run from -1200 to -1, right up to the first screen at 0 but without a common
        // pixel, so it counts as lost.
        QTest::newRow("touching the edge only") << QRect(-1200, 0, 1200, 800) << true;
    }

    void windowPlacement()
    {
        QFETCH(QRect, frame);
        QFETCH(bool, lost);
        const QList<QRect> screens{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
        QCOMPARE(WindowPlacement::isLost(frame, screens), lost);
    }

    void windowConfiguratorWaitsForAWindow()
    {
        int calls = 0;
        QWidget *configured = nullptr;
        auto *alone = new WindowConfigurator([&](QWidget *w) { ++calls; configured = w; });
        // Time for a deferred call to arrive, if the configurator made one although it has no
        // window.
        QTest::qWait(20);
        QCOMPARE(calls, 0); // never put in a window
        // Without a parent nobody else deletes it; the second one below belongs to its window.
        delete alone;

        QWidget window;
        new WindowConfigurator([&](QWidget *w) { ++calls; configured = w; }, &window);
        window.show();
        QTRY_COMPARE(calls, 1);
        QCOMPARE(configured, &window);
    }

    // --- Window controls ------------------------------------------------------------------

    void windowButtonLayout_data()
    {
        using B = WindowButton;
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<WindowButton>>("leading");
        QTest::addColumn<QList<WindowButton>>("trailing");
        const QList<B> standard{B::Minimize, B::Maximize, B::Close};
        // The text has the form "leading:trailing", with the names on each side separated by
        // commas. Names that aren't one of the three controls, such as "appmenu", are skipped.
        QTest::newRow("GNOME default") << "appmenu:minimize,maximize,close" << QList<B>{} << standard;
        QTest::newRow("GNOME close only") << "appmenu:close" << QList<B>{} << QList<B>{B::Close};
        QTest::newRow("left, in the desktop's order") << "close,minimize,maximize:" << QList<B>{B::Close, B::Minimize, B::Maximize}
                                                     << QList<B>{};
        QTest::newRow("split over both sides") << "close:menu,maximize" << QList<B>{B::Close} << QList<B>{B::Maximize};
        QTest::newRow("no colon means leading") << "close,maximize" << QList<B>{B::Close, B::Maximize} << QList<B>{};
        QTest::newRow("spaces and spacers") << "icon: minimize , spacer,close" << QList<B>{} << QList<B>{B::Minimize, B::Close};
        // The first mention wins, also across the colon: close is already on the leading side, so
        // the trailing one is dropped and only minimize remains there.
        QTest::newRow("a control named twice is shown once") << "close:close,minimize" << QList<B>{B::Close}
                                                            << QList<B>{B::Minimize};
        // When neither side names a known control, the standard set on the trailing side is used,
        // since the window would otherwise have no controls at all. The two rows below arrive at
        // the same result by other ways.
        QTest::newRow("empty") << "" << QList<B>{} << standard;
        QTest::newRow("no control at all") << "appmenu:" << QList<B>{} << standard;
        QTest::newRow("unknown names") << "shade,stick:above" << QList<B>{} << standard;
    }

    void windowButtonLayout()
    {
        QFETCH(QString, text);
        const WindowButtonLayout layout = WindowButtonLayout::parse(text);
        QTEST(layout.leading, "leading");
        QTEST(layout.trailing, "trailing");
    }

    // The controls sit on the desktop's side, the brand and the trailing group make room for
    // them, and the navigation stays centred on the window either way.
    void topBarPlacesTheControlsOnTheDesktopsSide()
    {
        Shell shell;
        shell.window->resize(1200, 800);
        shell.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(shell.window.get()));
        TopBar *bar = shell.root()->topBar();
        // The middle between the left edge of the first button and the right edge of the last,
        // both in the bar's coordinates because the buttons may sit in a nested widget. Edges at
        // 400 and 800 give 600, the centre of a 1200 wide bar.
        const auto navCentre = [bar] {
            const QList<NimbrelNavButton *> &buttons = bar->navButtons();
            return (buttons.first()->mapTo(bar, QPoint(0, 0)).x()
                    + buttons.last()->mapTo(bar, QPoint(buttons.last()->width(), 0)).x()) / 2;
        };

        // Default: on the right, after About.
        QVERIFY(!bar->leadingControls()->isVisible());
        QVERIFY(bar->trailingControls()->isVisible());
        QCOMPARE(bar->trailingControls()->buttons().size(), 3);
        QVERIFY(bar->trailingControls()->geometry().right() < bar->width());
        QVERIFY(bar->aboutButton()->geometry().right() < bar->trailingControls()->geometry().left());
        // Two pixels are allowed for the integer division and the rounding of the layout.
        QVERIFY(qAbs(navCentre() - bar->width() / 2) <= 2);

        // Moved to the left live: the brand follows them, the About button goes back to the edge.
        Theme::setWindowButtons(WindowButtonLayout::parse(QStringLiteral("close,minimize,maximize:")));
        // Read straight after the theme call, so the bar must rearrange itself within the change
        // and not at the next layout pass.
        QVERIFY(bar->leadingControls()->isVisible());
        QVERIFY(!bar->trailingControls()->isVisible());
        QVERIFY(bar->leadingControls()->geometry().left() >= 0);
        // Only direct children, because their geometries are all relative to the bar and can be
        // compared with each other. Widgets further down use their own parent's coordinates.
        for (QWidget *child : bar->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (child != bar->leadingControls() && child->isVisible())
                QVERIFY2(!child->geometry().intersects(bar->leadingControls()->geometry()), child->metaObject()->className());
        }
        QVERIFY(bar->aboutButton()->geometry().right() > bar->width() - 40);
        QVERIFY(qAbs(navCentre() - bar->width() / 2) <= 2);

        // Close, wherever it is, closes the window.
        WindowControls *controls = bar->leadingControls();
        // centreOf() answers in the coordinates of the controls widget, which is also what
        // mouseClick() expects here.
        QTest::mouseClick(controls, Qt::LeftButton, {}, controls->centreOf(WindowButton::Close));
        // The Shell owns the window and it is still asked for its visibility here, so closing must
        // hide it and not delete it.
        QTRY_VERIFY(!shell.window->isVisible());
    }

    void windowControlsAreDrawnOnEitherAppearance_data()
    {
        QTest::addColumn<Appearance>("appearance");
        QTest::newRow("light") << Appearance::Light;
        QTest::newRow("dark") << Appearance::Dark;
    }

    // Flat circles in the primary colour over the window: darker than the bar in light, lighter
    // in dark, and round (the corners stay the bar's own colour).
    void windowControlsAreDrawnOnEitherAppearance()
    {
        QFETCH(Appearance, appearance);
        // Set before the controls are created and drawn, so the row's appearance applies to the
        // whole picture.
        Theme::setAppearance(appearance);
        WindowControls controls;
        controls.setButtons(WindowButtonLayout::standard().trailing);
        const QImage image = controls.grab().toImage();
        // The corner pixel serves as the bar's own colour, with which every control is compared.
        const QColor outside = image.pixelColor(0, 0);
        for (WindowButton button : controls.buttons()) {
            const QPoint centre = controls.centreOf(button);
            // Read nine pixels to the right of the centre, so a circle must have a larger radius
            // than that or the bar's colour would be found. Widget positions are used directly in
            // the image, which holds at a device pixel ratio of 1.
            const QColor fill = image.pixelColor(centre.x() + 9, centre.y());
            QVERIFY(fill != outside);
            // Both sides are truth values: in light the fill must be darker than the bar, and in
            // dark it must not be.
            QCOMPARE(fill.lightness() < outside.lightness(), appearance == Appearance::Light);
        }
        QCOMPARE(image.pixelColor(controls.width() - 1, controls.height() - 1), outside);
    }

    void initialWindowSize_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QSize>("size");
        QTest::newRow("large screen") << QRect(0, 0, 2560, 1440) << QSize(1200, 800);
        // Smaller than the preferred 1200 by 800 but large enough to work in, so the window takes
        // exactly the space available.
        QTest::newRow("screen just above the minimum") << QRect(0, 0, 1100, 720) << QSize(1100, 720);
        // Below the minimum the window is not squeezed further; it gets the preferred size even
        // though that is larger than the screen.
        QTest::newRow("screen below the minimum") << QRect(0, 0, 800, 600) << QSize(1200, 800);
        QTest::newRow("no screen") << QRect() << QSize(1200, 800);
    }

    void initialWindowSize()
    {
        QFETCH(QRect, available);
        // initialSize() is static and takes the available area as an argument, so screens of any
        // size can be tried without a window or a real display of that size.
        QTEST(MainWindow::initialSize(available), "size");
    }
};

// The moc output is included below because UrlSink and TestUi, which both use Q_OBJECT, are
// defined in a source file and not in a header.
NIMBREL_TEST_GUI_MAIN(TestUi)
#include "tst_ui.moc"
