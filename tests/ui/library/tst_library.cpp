// The library screen: counts, filter, empty states, selection, deletion and the first-model
// switch, over a real ModelStore and the stand-in engine.
#include "FakeEngine.h"
#include "TestMain.h"
#include "TinyGguf.h"

#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "core/NotificationCenter.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "skills/SkillStore.h"
#include "ui/chat/ChatSession.h"
#include "ui/chat/ChatView.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/LayoutElements.h"
#include "ui/library/LibraryModel.h"
#include "ui/library/LibraryRow.h"
#include "ui/library/LibraryView.h"
#include "ui/shell/RootView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

namespace {

// Builds a catalogue entry and also puts its file on disk. The part of the id after the last slash
// and the part before the first slash become the second and third values:
// "Qwen/Qwen2.5-0.5B-Instruct-GGUF" gives "Qwen2.5-0.5B-Instruct-GGUF" and "Qwen". The file holds
// just four bytes, so the size is only what the entry claims, never what the disk shows.
LocalModel model(const QString &id, const QString &file, const QString &quant, qint64 size)
{
    LocalModel entry{id, id.section('/', -1), id.section('/', 0, 0), file, size, quant, QDateTime::currentDateTimeUtc()};
    QDir().mkpath(entry.directory());
    QFile data(entry.fileURL());
    if (data.open(QIODevice::WriteOnly))
        data.write("GGUF");
    return entry;
}

// Writes models.json before the store reads it.
void install(const LocalModelList &models)
{
    QJsonArray array;
    for (const LocalModel &entry : models)
        array.append(entry.toJson());
    // Each test ends by clearing the support directory, so it may not exist yet, and opening the
    // file for writing does not create it.
    QDir().mkpath(AppPaths::support());
    QFile file(AppPaths::registryURL());
    // QVERIFY returns from this helper only: on failure the test is marked as failed, but its body
    // still runs on with no registry written.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// Three files in two repositories: entries 0 and 2 share an id, and so whatever is keyed by id,
// while entry 1 stands alone. Tests rely on this order. Every call writes the model files again,
// so a test that checks a deletion on disk must keep one copy instead of calling this again
// afterwards.
const LocalModelList sample()
{
    return {model("Qwen/Qwen2.5-0.5B-Instruct-GGUF", "qwen2.5-0.5b-instruct-q4_k_m.gguf", "Q4_K_M", 400000000),
            model("bartowski/Llama-3.2-1B-Instruct-GGUF", "Llama-3.2-1B-Instruct-Q8_0.gguf", "Q8_0", 1300000000),
            model("Qwen/Qwen2.5-0.5B-Instruct-GGUF", "qwen2.5-0.5b-instruct-q8_0.gguf", "Q8_0", 600000000)};
}

} // namespace

class TestLibrary : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this after every test function and every data row. Without the unset, the "1"
    // row of openFirstModel would leak its value into the rows and tests that follow.
    void cleanup() { TestSupport::clearSupportDirectory(); qunsetenv("NIMBREL_OPEN_FIRST_MODEL"); }

    void subtitle_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        // Zero has a sentence of its own, one is singular, and from two on both the noun and the
        // adjective take an "s".
        QTest::newRow("none") << 0 << "Aucun modèle installé";
        QTest::newRow("one") << 1 << "1 modèle installé";
        QTest::newRow("two") << 2 << "2 modèles installés";
    }

    void subtitle()
    {
        QFETCH(int, count);
        QFETCH(QString, text);
        QCOMPARE(LibraryModel::subtitle(count), text);
    }

    void filter_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("files");
        const QStringList all{"qwen2.5-0.5b-instruct-q4_k_m.gguf", "Llama-3.2-1B-Instruct-Q8_0.gguf",
                              "qwen2.5-0.5b-instruct-q8_0.gguf"};
        // A query of nothing but white space counts as no filter and keeps all three entries.
        QTest::newRow("blank") << "  \n" << all;
        QTest::newRow("name, any case") << "LLAMA" << QStringList{all[1]};
        // "bartow" appears in the id but not in the file name, so this row fails if the filter
        // looks at file names alone.
        QTest::newRow("author") << "bartow" << QStringList{all[1]};
        QTest::newRow("quant") << "q4" << QStringList{all[0]};
        // The spaces around the query are dropped before matching; "q8_0" then fits entries 1 and
        // 2 whatever their case.
        QTest::newRow("trimmed") << "  q8_0 " << QStringList{all[1], all[2]};
        QTest::newRow("nothing") << "mistral" << QStringList{};
    }

    void filter()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, files);
        QStringList kept;
        for (const LocalModel &entry : LibraryModel::filter(sample(), query))
            kept << entry.fileName;
        // List equality also compares order, so the filter has to keep the entries in the order it
        // received them.
        QCOMPARE(kept, files);
    }

    void emptyLibrary()
    {
        ModelStore store;
        NotificationCenter notifications;
        QSignalSpy posted(&notifications, &NotificationCenter::posted);
        LibraryView view({.store = &store, .notifications = &notifications});
        view.resize(1000, 700);
        view.show();
        QVERIFY(!view.searchField()->isVisible());
        QVERIFY(view.rows().isEmpty());
        auto *welcome = qobject_cast<EmptyStateView *>(view.detail());
        QVERIFY(welcome);
        QVERIFY(welcome->actionButton());
        QCOMPARE(welcome->actionButton()->text(), QStringLiteral("Explorer la Boutique"));
        welcome->actionButton()->click();
        QCOMPARE(posted.size(), 1);
        // The second argument of the first recorded signal.
        QCOMPARE(posted[0][1].toInt(), 1);
    }

    void filterShowsMatchesAndTotalsEverything()
    {
        install(sample());
        ModelStore store;
        LibraryView view({.store = &store});
        view.resize(1000, 700);
        view.show();
        QCOMPARE(view.rows().size(), 3);
        // 400,000,000 + 1,300,000,000 + 600,000,000 bytes; the two files of the shared repository
        // are both counted.
        QCOMPARE(view.model()->totalSize(), qint64(2300000000));
        // Setting the text filters before the call returns, which is why the row count is checked
        // without waiting.
        view.searchField()->lineEdit()->setText(QStringLiteral("q4"));
        QCOMPARE(view.rows().size(), 1);
        QCOMPARE(view.model()->totalSize(), qint64(2300000000));
        view.searchField()->lineEdit()->setText(QStringLiteral("aucun"));
        QVERIFY(view.rows().isEmpty());
        // A filter that matches nothing is not an empty library: the notice has no button here,
        // whereas the one in emptyLibrary leads to the shop.
        QVERIFY(!qobject_cast<EmptyStateView *>(view.detail())->actionButton()); // "Sélectionnez un modèle"
    }

    void selectingOpensAChatAndDeletingTheActiveModelStopsTheEngine()
    {
        FakeEngine fake;
        // Locals are destroyed in reverse order: the view goes before the store and the engine it
        // points to, and the engine before the fake that configured it.
        EngineManager engine(fake.config());
        // Kept for the whole test: another call to sample() after the deletion would create the
        // directory again and defeat the last check.
        const LocalModelList models = sample();
        install(models);
        ModelStore store;
        ResourceGovernor resources;
        LibraryView view({.store = &store, .engine = &engine, .resources = &resources});
        view.resize(1100, 750);
        view.show();

        // Row 1 is the model whose repository holds a single file, so the deletion of the other
        // repository leaves it alone.
        view.rows()[1]->click();
        auto *chat = qobject_cast<ChatView *>(view.detail());
        QVERIFY(chat);
        QCOMPARE(chat->session()->model().id, models[1].id);
        QTRY_VERIFY_WITH_TIMEOUT(engine.activeModelID() == models[1].id, 10000);
        QTRY_VERIFY(view.rows()[1]->isActive());

        // Deleting an unselected model keeps the selection.
        view.model()->remove(models[0]);
        // Entry 2 has the same id as entry 0 and goes with it: three rows become one.
        QCOMPARE(view.rows().size(), 1);
        QCOMPARE(view.model()->selection(), models[1].id);
        // Compares pointers: the chat must be the same widget, not a new one for the same model.
        QCOMPARE(view.detail(), chat);

        // Deleting the loaded, selected model stops the engine and returns to the notice.
        view.model()->remove(models[1]);
        // Read without waiting, so the removal must have cleared the active model by the time it
        // returns.
        QCOMPARE(engine.activeModelID(), std::nullopt);
        QVERIFY(engine.state().kind != EngineState::Kind::Running);
        QVERIFY(view.model()->selection().isEmpty());
        QVERIFY(qobject_cast<EmptyStateView *>(view.detail()));
        // The whole repository directory is gone, not just the model file.
        QVERIFY(!QFileInfo::exists(models[1].directory()));
    }

    // An embedding model does not chat: selecting it says what it is for, loads nothing, and
    // leads to the Documents sheet.
    void embeddingModelOpensNoChat()
    {
        FakeEngine fake;
        EngineManager engine(fake.config());
        const LocalModel embedding = model("Qwen/Qwen3-Embedding-0.6B-GGUF", "Qwen3-Embedding-0.6B-Q8_0.gguf", "Q8_0", 600000000);
        install({embedding});
        ModelStore store;
        ResourceGovernor resources;
        NotificationCenter notifications;
        QSignalSpy posted(&notifications, &NotificationCenter::posted);
        LibraryView view({.store = &store, .engine = &engine, .resources = &resources, .notifications = &notifications});
        view.resize(1100, 750);
        view.show();
        view.rows().first()->click();
        auto *notice = qobject_cast<EmptyStateView *>(view.detail());
        QVERIFY(notice);
        QVERIFY(!qobject_cast<ChatView *>(view.detail()));
        notice->actionButton()->click();
        QCOMPARE(posted.count(), 1);
        QCOMPARE(posted.first().first().toString(), NotificationCenter::showDocuments);
        // A load would start in the background, so checking at once could pass before an unwanted
        // one had shown up.
        QTest::qWait(200);
        QCOMPARE(engine.activeModelID(), std::nullopt);
    }

    void deletingAModelWhileItLoadsStopsItsServer()
    {
        FakeEngine fake;
        // The server never reports itself healthy, which holds the engine in Loading long enough
        // to delete the model in that state.
        fake.set("FAKE_LLAMA_HEALTH", "never");
        EngineManager engine(fake.config());
        const LocalModelList models = sample();
        install(models);
        ModelStore store;
        LibraryView view({.store = &store, .engine = &engine});
        view.show();
        view.rows()[1]->click();
        // Waits for the server process to exist; deleting earlier would not show that a running
        // one gets stopped.
        QTRY_COMPARE_WITH_TIMEOUT(fake.pids().size(), 1, 10000);
        QCOMPARE(engine.state().kind, EngineState::Kind::Loading);

        view.model()->remove(models[1]);
        // The state is back to ready as soon as the removal returns, while the process may take a
        // moment to end, hence the wait on the next check.
        QCOMPARE(engine.state(), EngineState::ready());
        QTRY_VERIFY(!FakeEngine::isAlive(fake.pids().first()));
        // Leaves time for a retry to start. The list of pids still holds the ended process, so a
        // second launch would make it two.
        QTest::qWait(300);
        QCOMPARE(fake.pids().size(), 1); // no second attempt either
    }

    // Arrow keys move the selection; the focus stays on the selected row across refreshes.
    void arrowKeysMoveTheSelection()
    {
        const LocalModelList models = sample();
        install(models);
        ModelStore store;
        LibraryView view({.store = &store});
        view.resize(1100, 750);
        view.show();
        // The keyboard focus is only granted in an active window, so the window must be on screen
        // before it is activated and a row takes the focus.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.activateWindow();
        const QList<LibraryRow *> before = view.rows();
        before[0]->setFocus();
        QTRY_VERIFY(before[0]->hasFocus());
        QTest::keyClick(before[0], Qt::Key_Down);
        // Nothing was selected before, so Down counts from the focused row: row 0 has the focus
        // and row 1 becomes selected.
        QCOMPARE(view.model()->selection(), before[1]->model().id);
        QTRY_VERIFY(QApplication::focusWidget() == view.rows()[1]);
        QTest::keyClick(view.rows()[1], Qt::Key_Up);
        QCOMPARE(view.model()->selection(), view.rows()[0]->model().id);
        QTRY_VERIFY(QApplication::focusWidget() == view.rows()[0]);
        QTest::keyClick(view.rows()[0], Qt::Key_Up); // the first row stays
        QCOMPARE(view.model()->selection(), view.rows()[0]->model().id);
        QVERIFY(!view.rows()[0]->accessibleName().isEmpty());
    }

    // A selection is an id, and the two files of the repository share it. Removing entry 2
    // therefore removes entry 0 as well and clears the selection made through entry 0.
    void deletingOneFileOfARepositoryRemovesBothRows()
    {
        install(sample());
        ModelStore store;
        LibraryView view({.store = &store});
        view.show();
        view.model()->select(sample()[0].id);
        view.model()->remove(sample()[2]);
        QCOMPARE(view.rows().size(), 1);
        QCOMPARE(view.rows()[0]->model().id, sample()[1].id);
        QVERIFY(view.model()->selection().isEmpty());
    }

    void unreadableRegistryIsSaidOnce()
    {
        QDir().mkpath(AppPaths::support());
        QFile file(AppPaths::registryURL());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The array is never closed, so the whole document fails to parse, rather than one entry
        // having a value of the wrong type.
        file.write("[{\"id\": 12}");
        // The store reads the file while this object is still in scope; closing it now makes sure
        // the bytes have left its buffer.
        file.close();
        ModelStore store;
        LibraryView view({.store = &store});
        view.show();
        QVERIFY(view.registryNotice()->isVisible());
        view.registryNotice()->findChild<QAbstractButton *>()->click();
        QVERIFY(!view.registryNotice()->isVisible());
    }

    void importedModelOpensAtOnce()
    {
        QTemporaryDir outside;
        const QString source = outside.filePath(QStringLiteral("perso-Q4_K_M.gguf"));
        QVERIFY(TinyGguf::write(source));
        ModelStore store;
        LibraryView view({.store = &store});
        view.show();
        view.importFile(source);
        QTRY_COMPARE(view.rows().size(), 1);
        // The id of an imported file is "local/" followed by its name without the extension.
        QCOMPARE(view.model()->selection(), QStringLiteral("local/perso-Q4_K_M"));
        QVERIFY(qobject_cast<ChatView *>(view.detail()));
        QVERIFY(!view.importRow()->isVisible());

        // The name ends in .gguf but the content is plain text: the import goes by the content,
        // shows its row and adds nothing to the list.
        const QString text = outside.filePath(QStringLiteral("texte.gguf"));
        QFile file(text);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("du texte");
        file.close();
        view.importFile(text);
        QTRY_VERIFY(view.importRow()->isVisible());
        QCOMPARE(view.rows().size(), 1);
    }

    // With a conversation open the import waits in the list, and the conversation stays.
    void importUnderAConversationKeepsIt()
    {
        FakeEngine fake;
        EngineManager engine(fake.config());
        install({sample()[1]});
        ModelStore store;
        LibraryView view({.store = &store, .engine = &engine});
        view.show();
        view.rows()[0]->click();
        auto *chat = qobject_cast<ChatView *>(view.detail());
        QVERIFY(chat);
        // Two messages make this an open conversation. In importedModelOpensAtOnce no chat is
        // open, and there the imported model is selected at once.
        chat->session()->showConversation({ChatMessage::user("Bonjour"), ChatMessage::assistant("Salut !")}, {});

        QTemporaryDir outside;
        const QString source = outside.filePath(QStringLiteral("perso-Q4_K_M.gguf"));
        QVERIFY(TinyGguf::write(source));
        view.importFile(source);
        QTRY_COMPARE(view.rows().size(), 2);
        QCOMPARE(view.model()->selection(), sample()[1].id);
        QCOMPARE(view.detail(), chat);
        QCOMPARE(chat->session()->messages().size(), 2);
        QCOMPARE(view.importText(), QStringLiteral("Modèle importé : « perso-Q4_K_M »"));
    }

    void droppingAModelOnAnySpaceImportsIt()
    {
        QTemporaryDir outside;
        const QString source = outside.filePath(QStringLiteral("glissé-Q8_0.gguf"));
        QVERIFY(TinyGguf::write(source));
        ModelStore store;
        NotificationCenter notifications;
        RootView root({.store = &store, .notifications = &notifications});
        root.resize(1100, 750);
        root.show();
        // Starts from another space than the library, so that reaching tab 0 after the drop proves
        // the switch.
        root.select(3);
        // Both events keep only a pointer to this object, so it has to outlive them.
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(source)});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&root, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&root, &drop);
        QCOMPARE(root.tab(), 0);
        // The tab changes during the drop itself, but the import finishes later and has to be
        // waited for.
        QTRY_COMPARE(store.installed().size(), 1);
        QCOMPARE(store.installed().first().id, QStringLiteral("local/glissé-Q8_0"));
    }

    void openFirstModel_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("opens");
        QTest::newRow("1") << "1" << true;
        // Only "1" turns the switch on; other words that read as yes do not.
        QTest::newRow("true") << "true" << false;
        QTest::newRow("unset") << "" << false;
    }

    void openFirstModel()
    {
        QFETCH(QString, value);
        QFETCH(bool, opens);
        install(sample());
        // Setting an empty value would still define the variable, and the "unset" row needs it to
        // be absent.
        if (!value.isEmpty())
            qputenv("NIMBREL_OPEN_FIRST_MODEL", value.toUtf8());
        ModelStore store;
        // The variable is set before this line because the choice is made during construction: the
        // view is never shown, and the selection is checked right away.
        LibraryView view({.store = &store});
        QCOMPARE(view.model()->selection(), opens ? sample()[0].id : QString());
        QCOMPARE(qobject_cast<ChatView *>(view.detail()) != nullptr, opens);
    }
};

NIMBREL_TEST_GUI_MAIN(TestLibrary)
#include "tst_library.moc"
