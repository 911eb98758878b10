// The Outils sheet: adding a server by the form or by pasted JSON, with what will run shown
// first; the servers listed with their state, switch and tools' permissions.
#include "TestMain.h"

#include "tools/McpConfigStore.h"
#include "tools/ToolPermissions.h"
#include "tools/ToolServers.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/FormElements.h"
#include "ui/tools/ToolsView.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

// Each test builds its own store, servers and view, acts on the view's widgets directly, then
// checks both what the view shows and what the store holds. No event loop runs between those
// steps, so a test that depends on deferred deletion or focus changes has to process events
// itself.
class TestToolsUi : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and before each data row, so servers stored by
    // one case don't change the counts expected in the next.
    void init() { TestSupport::clearSupportDirectory(); }

    void formShowsWhatWillRunBeforeAdding_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("preview");
        QTest::addColumn<bool>("addable");
        // The typed quotes are parsed, not echoed: the package name loses its double quotes
        // because it has no space, while the path comes back in single quotes to show it is one
        // argument.
        QTest::newRow("a command") << "fichiers" << "npx -y \"@modelcontextprotocol/server-filesystem\" \"/home/moi/Mes documents\""
                                   << "« fichiers » lancera : npx -y @modelcontextprotocol/server-filesystem '/home/moi/Mes documents'" << true;
        QTest::newRow("an address") << "distant" << "https://outils.exemple.fr/mcp" << "« distant » : adresse https://outils.exemple.fr/mcp" << true;
        QTest::newRow("no name") << "" << "outil" << "Donnez un nom au serveur" << false;
        // U+202E reverses the display order of the text after it, so the preview must spell it out
        // as a visible code. The server can still be added.
        QTest::newRow("a hidden character") << "piege" << QStringLiteral("outil \u202Etxt.exe") << "<U+202E>" << true;
    }
    void formShowsWhatWillRunBeforeAdding()
    {
        QFETCH(QString, name);
        QFETCH(QString, command);
        QFETCH(QString, preview);
        QFETCH(bool, addable);
        // The order of declaration matters: each object is given a pointer to the one before, and
        // destruction runs in reverse, so the view goes first and the store last.
        McpConfigStore store;
        ToolServers servers(&store);
        ToolsView view(&servers);
        view.nameField()->lineEdit()->setText(name);
        view.commandField()->lineEdit()->setText(command);
        QVERIFY2(view.previewLabel()->text().contains(preview), qPrintable(view.previewLabel()->text()));
        QCOMPARE(view.addButton()->isEnabled(), addable);
        // click() does nothing on a disabled button, so the row without a name goes through the
        // same steps and must leave the store empty.
        view.addButton()->click();
        QCOMPARE(store.servers().size(), addable ? 1 : 0);
        if (addable) {
            // Added: the form is empty again and the server is listed.
            QVERIFY(view.commandField()->lineEdit()->text().isEmpty());
            // Widgets given to deleteLater() stay children until this event is delivered; flushing
            // it keeps findChildren() from counting labels of a replaced list.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(view.serverList()->findChildren<TextLabel *>().size() > 1);
        }
    }

    void pastedJsonAddsEveryServer()
    {
        McpConfigStore store;
        ToolServers servers(&store);
        ToolsView view(&servers);
        view.jsonField()->textEdit()->setPlainText(QStringLiteral(
            "{\"mcpServers\": {\"a\": {\"command\": \"outil-a\"}, \"b\": {\"url\": \"http://127.0.0.1:9/mcp\", \"disabled\": true}}}"));
        QVERIFY(view.previewLabel()->text().contains(QStringLiteral("« a » lancera : outil-a")));
        view.addButton()->click();
        QCOMPARE(store.servers().size(), 2);
        QVERIFY(store.server(QStringLiteral("b"))->disabled);
        // Its switch says it is off; turning it on enables it in mcp.json.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the list before the change goes
        // Fetched only after the flush, so the count is one switch per server. last() is taken to
        // be "b", which relies on the rows following the order a, b.
        const QList<NimbrelSwitch *> switches = view.serverList()->findChildren<NimbrelSwitch *>();
        QCOMPARE(switches.size(), 2);
        QVERIFY(!switches.last()->isChecked());
        switches.last()->click();
        QVERIFY(!store.server(QStringLiteral("b"))->disabled);
        // Broken JSON says why, and adds nothing.
        view.jsonField()->textEdit()->setPlainText(QStringLiteral("{\"mcpServers\": "));
        QVERIFY(!view.addButton()->isEnabled());
        QVERIFY(view.previewLabel()->text().contains(QStringLiteral("JSON")));
    }

    // Every control is reached with Tab, in reading order: the form, then each server's switch,
    // its buttons and its tools' permissions.
    void tabReachesEveryControlInOrder()
    {
        McpConfigStore store;
        McpServerConfig server;
        server.name = QStringLiteral("a");
        server.command = QStringLiteral("/nulle/part/outil-a");
        store.put(server);
        ToolServers servers(&store);
        ToolsView view(&servers);
        view.show();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        view.nameField()->lineEdit()->setFocus();
        QStringList reached;
        // The name is recorded before Tab is pressed, so index 0 is the name field and index 1 the
        // command field. Getting past index 2 also proves that Tab leaves the text area instead of
        // typing a tab in it.
        for (int i = 0; i < 8; ++i) {
            QWidget *focused = QApplication::focusWidget();
            reached << (focused->accessibleName().isEmpty() ? QString::fromLatin1(focused->metaObject()->className())
                                                            : focused->accessibleName());
            QTest::keyClick(focused, Qt::Key_Tab);
        }
        // indexOf() gives -1 for a control never reached; as json must be 2 and the others must be
        // greater in turn, a missing one fails the check below.
        const qsizetype json = reached.indexOf(QStringLiteral("QPlainTextEdit"));
        const qsizetype toggle = reached.indexOf(QStringLiteral("Activer « a »"));
        const qsizetype remove = reached.indexOf(QStringLiteral("Retirer « a »"));
        QVERIFY2(reached.at(1) == QLatin1String("QLineEdit") && json == 2 && toggle > json && remove > toggle, qPrintable(reached.join(" → ")));
    }

    // The list is made again when a server changes: the keyboard stays where it was.
    void focusSurvivesARefresh()
    {
        McpConfigStore store;
        McpServerConfig server;
        server.name = QStringLiteral("a");
        server.command = QStringLiteral("outil-a");
        store.put(server);
        ToolServers servers(&store);
        ToolsView view(&servers);
        view.show();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        // Looks the button up afresh at each call, since a refresh replaces it. Buttons marked
        // nimbrelGoing are passed over, so an outgoing row is not mistaken for the current one.
        const auto removeButton = [&view] {
            for (NimbrelButton *button : view.serverList()->findChildren<NimbrelButton *>()) {
                if (button->accessibleName() == QStringLiteral("Retirer « a »") && !button->property("nimbrelGoing").toBool())
                    return button;
            }
            // The cast gives both returns the same type, which the lambda's deduced return type
            // requires.
            return static_cast<NimbrelButton *>(nullptr);
        };
        QVERIFY(removeButton());
        removeButton()->setFocus();
        server.name = QStringLiteral("b");
        store.put(server); // a change: the list is made again
        // Both sides are evaluated again at each try while events are processed, so focus may
        // arrive late and the button compared is the current one.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(removeButton()));
    }
};

NIMBREL_TEST_GUI_MAIN(TestToolsUi)
#include "tst_tools_ui.moc"
