// The "Serveur local" sheet with the keyboard alone, against the real service.
#include "TestMain.h"

#include "api/LocalApi.h"
#include "catalogue/ModelStore.h"
#include "engine/EngineManager.h"
#include "engine/ServerContract.h"
#include "ui/api/LocalApiView.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/FormElements.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListView>
#include <QTest>

// Drives the local API sheet through synthetic Tab and Space presses, with a real LocalApi behind
// it. The test walks the focus chain with the server off, turns it on from the keyboard, then
// walks again to find the controls that have appeared.
class TestLocalApiUi : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before each test function, so settings saved by an earlier run cannot leak
    // in.
    void init() { TestSupport::clearSupportDirectory(); }

    // Tab goes through every control in reading order; Space turns the server on and shows
    // its address and the buttons that were hidden.
    void everyControlIsReachedWithTheKeyboard()
    {
        LocalApiSettings settings = ApiSettings::load();
        // A port already in use would make the listen fail, so a free one is saved before LocalApi
        // is built.
        settings.port = ServerContract::freeLoopbackPort();
        ApiSettings::save(settings);
        ModelStore store;
        EngineManager engine;
        // Locals are destroyed in reverse order, so the view goes before the api it points to, and
        // the api before the engine and store.
        LocalApi api(&engine, &store);
        LocalApiView view(&api);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.activateWindow();

        // Returns the widgets in Tab order, without the one that had focus at the start. It stops
        // when focus is lost or comes round again; the cap of 40 presses bounds the loop.
        const auto walk = [&view] {
            QList<QWidget *> reached;
            QWidget *start = QApplication::focusWidget();
            for (int i = 0; i < 40; ++i) {
                QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &view, Qt::Key_Tab);
                QWidget *now = QApplication::focusWidget();
                if (!now || reached.contains(now) || now == start)
                    break;
                reached << now;
            }
            return reached;
        };
        view.setFocus(Qt::TabFocusReason);
        // value(1) gives null when the list is too short, so the comparison fails instead of
        // reading out of range.
        QList<QWidget *> reached = walk();
        // From the header's close button straight to the switch: no stop that shows nothing.
        QCOMPARE(reached.value(1), static_cast<QWidget *>(view.enableSwitch()));
        for (QWidget *control : {static_cast<QWidget *>(view.switchBox()), static_cast<QWidget *>(view.networkBox()),
                                 static_cast<QWidget *>(view.portField()->lineEdit()),
                                 static_cast<QWidget *>(view.originsField()->lineEdit()),
                                 static_cast<QWidget *>(view.unloadStepper()->increaseButton())})
            QVERIFY2(reached.contains(control), qPrintable(control->metaObject()->className()));
        QVERIFY(reached.indexOf(view.switchBox()) < reached.indexOf(view.networkBox()));

        view.enableSwitch()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(view.enableSwitch(), Qt::Key_Space);
        // Polls while running the event loop, since listening may begin after the key press
        // returns.
        QTRY_VERIFY(api.isListening());
        QVERIFY(view.details()->isVisible());
        reached = walk();
        for (QWidget *control : {static_cast<QWidget *>(view.copyKeyButton()), static_cast<QWidget *>(view.newKeyButton()),
                                 static_cast<QWidget *>(view.copyLinesButton())})
            QVERIFY(reached.contains(control));
        // indexOf gives -1 for a missing widget, so this also fails if the switch box dropped out
        // of the second walk.
        QVERIFY(reached.indexOf(view.copyLinesButton()) < reached.indexOf(view.switchBox()));
        // The key is never shown whole.
        QVERIFY(!view.keyLabel()->text().contains(api.key()));
        QVERIFY(!view.clientLinesLabel()->text().contains(api.key()));
    }
};

NIMBREL_TEST_GUI_MAIN(TestLocalApiUi)
#include "tst_local_api_ui.moc"
