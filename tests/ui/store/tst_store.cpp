// The store space against the fake Hub: its state without widgets (selection, search,
// empty states), then the cards and the detail sheet as the user drives them.
#include "FakeEngine.h"
#include "FakeHub.h"
#include "FakeReleaseHost.h"
#include "TestMain.h"
#include "TinyGguf.h"

#include "catalogue/HuggingFaceClient.h"
#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "core/NotificationCenter.h"
#include "ui/kit/FormElements.h"
#include "ui/library/LibraryDownloads.h"
#include "ui/library/LibraryModel.h"
#include "ui/library/LibraryView.h"
#include "engine/EngineManager.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/Theme.h"
#include "ui/store/InstallControl.h"
#include "ui/store/MessageBar.h"
#include "ui/store/StoreCard.h"
#include "ui/store/StoreDetailSheet.h"
#include "ui/store/StoreActions.h"
#include "ui/store/StoreDetailState.h"
#include "ui/store/StoreFit.h"
#include "ui/store/StoreGrid.h"
#include "ui/store/StoreState.h"
#include "ui/store/StoreView.h"
#include "ui/shell/MainWindow.h"
#include "ui/shell/RootView.h"
#include "ui/shell/SheetOverlay.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QApplication>
#include <QDir>
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QSettings>
#include <QSignalSpy>

#include <memory>

namespace {

using namespace std::chrono_literals;

// Keeps the order of the models, so comparing the result with a list checks the sorting as well as
// the membership.
QStringList ids(const QList<RemoteModel> &models)
{
    QStringList list;
    for (const RemoteModel &model : models)
        list << model.id;
    return list;
}

// The curated repository that most tests click on. With the hub's default answers it has the
// fewest downloads of the selection, so its card comes last, and serveTinyRepository() replaces
// its detail with small files.
const QString tinyId = QStringLiteral("HuggingFaceTB/SmolLM2-360M-Instruct-GGUF");

} // namespace

// Every test runs between init() and cleanup(), with its own hub, store and support directory, so
// nothing installed or faulted in one test reaches the next. Work in the store and the views is
// asynchronous: the QTRY_ macros and QCoro::waitFor() run the event loop until a condition or a
// task is done, while a plain QCOMPARE right after an action checks that the change was immediate.
class TestStore : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeHub> m_hub;
    // Views and sheets hold this pointer through context(). They are locals of the tests, so they
    // are gone before cleanup() destroys the store.
    std::unique_ptr<ModelStore> m_store;
    std::unique_ptr<NotificationCenter> m_notifications;
    // Lives as long as the test object and is not emptied between tests.
    QTemporaryDir m_files;

    // The pointers are those of the moment: a test that replaces m_store must do so before it
    // builds a view from this context. Members not named here keep their defaults, so there is no
    // engine.
    AppContext context() const { return AppContext{.store = m_store.get(), .notifications = m_notifications.get()}; }

    // Repository `id` with one GGUF file per name, each of the size listed; "real" files are
    // served as a real small model's head, so their shape can be read.
    void serveRepository(const QString &id, const QList<std::pair<QString, qint64>> &files, qint64 downloads = 0,
                         const QString &extra = {})
    {
        // The size in the listing and the bytes served are independent for "real" files: one may
        // be listed at 1'500'000'000 bytes while the hub serves a tiny GGUF from disk. A test can
        // thus pose as a large model without writing one.
        QStringList siblings;
        for (const auto &[name, size] : files) {
            siblings << QStringLiteral(R"({"rfilename":"%1","size":%2})").arg(name).arg(size);
            const QString path = FakeHub::filePath(id, name);
            if (name.startsWith(QLatin1String("real"))) {
                // Hashing the path gives a flat file name without slashes. The same repository and
                // file name give the same local file, which is then simply written again.
                const QString local = m_files.filePath(QString::number(qHash(path)) + QStringLiteral(".gguf"));
                // On failure QVERIFY returns from this helper only, before the detail is set; the
                // calling test is marked as failed but goes on.
                QVERIFY(TinyGguf::write(local));
                m_hub->addFileFromDisk(path, local);
            } else {
                m_hub->addFile(path, size, 7);
            }
        }
        // `extra` goes inside the JSON object just before "siblings", so a value given there must
        // bring its own trailing comma. It is inserted in the same arg() call as the siblings, so
        // a percent sign in either one is not taken for a place marker.
        m_hub->setDetail(id, QStringLiteral(R"({"id":"%1","downloads":%2,%3"siblings":[%4]})")
                                 .arg(id).arg(downloads).arg(extra, siblings.join(QLatin1Char(',')))
                                 .toUtf8());
    }

    // A search listing of `ids`, as the Hub gives it.
    void listInSearch(const QStringList &ids)
    {
        // The entries carry an id and nothing else. Files, sizes and download counts come from
        // each repository's detail, so serveRepository() has to be called for the same ids if they
        // are to show up with files.
        QStringList entries;
        for (const QString &id : ids)
            entries << QStringLiteral(R"({"id":"%1"})").arg(id);
        m_hub->setSearchResults(QStringLiteral("[%1]").arg(entries.join(QLatin1Char(','))).toUtf8());
    }

    // The smallest curated repository, made smaller still: three files of a few kilobytes,
    // served slowly enough to be watched.
    void serveTinyRepository(int chunkDelayMs = 0)
    {
        // The listing is uneven on purpose of the checks below: Q8_0 stands before the recommended
        // Q4_K_M, so taking the first file would be noticed, README.md is no GGUF file, and F16
        // has no size. That leaves three files to choose from.
        m_hub->setDetail(tinyId, R"({"id":"HuggingFaceTB/SmolLM2-360M-Instruct-GGUF","downloads":15320,
            "gguf":{"context_length":8192},"cardData":{"license":"apache-2.0"},"siblings":[
            {"rfilename":"smollm2.Q8_0.gguf","size":60000},{"rfilename":"smollm2.Q4_K_M.gguf","size":40000},
            {"rfilename":"README.md","size":10},{"rfilename":"smollm2.F16.gguf"}]})");
        for (const auto &[name, size] : {std::pair("smollm2.Q8_0.gguf", 60000), std::pair("smollm2.Q4_K_M.gguf", 40000),
                                         std::pair("smollm2.F16.gguf", 40000)}) {
            const QString path = FakeHub::filePath(tinyId, QLatin1String(name));
            m_hub->addFile(path, size, 5);
            // With a delay, the 40000 bytes of Q4_K_M go out as 20 chunks of 2000. At 30 ms each
            // this lasts about 600 ms, long enough for a test to see the progress and press
            // cancel. With 0 no fault is set and the files come at full speed.
            if (chunkDelayMs > 0)
                m_hub->setFault(path, Fault{.chunkSize = 2000, .chunkDelayMs = chunkDelayMs});
        }
    }

    // Returns null while the grid has no card for `id`, and cards appear only after a load.
    // Callers therefore wait with QTRY_VERIFY(card(...)) before using the result. The cast is
    // unchecked and relies on the store's grid holding nothing but StoreCard widgets.
    StoreCard *card(StoreView &view, const QString &id)
    {
        for (QWidget *widget : view.grid()->cards()) {
            auto *card = static_cast<StoreCard *>(widget);
            if (card->model().id == id)
                return card;
        }
        return nullptr;
    }

    // Returns without running the event loop, so the caller can still find the loading page before
    // any answer has come in. The size is set before showing so that the grid is laid out at a
    // known width, whatever the screen.
    std::unique_ptr<StoreView> shownView()
    {
        auto view = std::make_unique<StoreView>(context());
        view->resize(1200, 700);
        view->show();
        return view;
    }

private Q_SLOTS:
    // Done once, before any widget exists, so that text is measured with the application's fonts
    // and the appearance does not depend on the desktop running the tests.
    void initTestCase()
    {
        Fonts::load();
        Theme::setAppearance(Appearance::Light);
    }

    // The order matters: the support directory is emptied before the store is built, because the
    // store reads its registry from there, and the hub must exist before its address can be
    // published.
    void init()
    {
        TestSupport::clearSupportDirectory();
        m_hub = std::make_unique<FakeHub>();
        // The client finds the hub through this variable. Setting it for each test also undoes
        // what a test did when it pointed the variable at a dead address.
        qputenv("HF_ENDPOINT", m_hub->baseUrl().toString().toUtf8());
        m_store = std::make_unique<ModelStore>();
        m_notifications = std::make_unique<NotificationCenter>();
    }

    // The store goes before the hub, so that a transfer still under way is dropped while the
    // server it talks to exists. Qt Test calls this after a failed test too.
    void cleanup()
    {
        m_store.reset();
        m_hub.reset();
        m_notifications.reset();
    }

    // --- State, without widgets --------------------------------------------------------

    void curatedSelectionIsSortedByDownloads()
    {
        // A new state already counts as loading before loadCurated() is called, so a view built on
        // it does not flash an empty page first.
        StoreState state;
        QCOMPARE(state.content(), StoreState::Content::Loading);
        QCOMPARE(state.loadingText(), QStringLiteral("Chargement de la sélection…"));
        // One curated repository is gated, one cannot be fetched.
        m_hub->setDetail(QStringLiteral("Qwen/Qwen2.5-3B-Instruct-GGUF"), R"({"id":"Qwen/Qwen2.5-3B-Instruct-GGUF","gated":"auto"})");
        // A repository that fails with a server error is dropped like the gated one, without
        // failing the whole selection: of the six curated repositories four remain.
        m_hub->setFault(QStringLiteral("/api/models/Qwen/Qwen2.5-1.5B-Instruct-GGUF"), Fault{.status = 500});
        QCoro::waitFor(state.loadCurated());
        QCOMPARE(ids(state.shown()), (QStringList{"microsoft/Phi-3-mini-4k-instruct-gguf", "Qwen/Qwen2.5-0.5B-Instruct-GGUF",
                                                  "HuggingFaceTB/SmolLM2-1.7B-Instruct-GGUF", tinyId}));
        QCOMPARE(state.content(), StoreState::Content::Grid);
        QCOMPARE(state.countText(), QStringLiteral("4 modèles"));
        QCOMPARE(state.resultsTitle(), QStringLiteral("Sélection Nimbrel"));
    }

    void noNetworkShowsTheEmptySelectionAndRetries()
    {
        // Nothing is expected to listen on port 1 of the local machine, so the connection is
        // refused at once and the test waits for no timeout.
        qputenv("HF_ENDPOINT", "http://127.0.0.1:1");
        StoreState state;
        QCoro::waitFor(state.loadCurated());
        QCOMPARE(state.content(), StoreState::Content::Empty);
        QCOMPARE(state.emptyMessage(),
                 QStringLiteral("La sélection n'a pas pu être chargée. Vérifiez votre connexion puis réessayez."));
        QCOMPARE(state.emptyActionTitle(), QStringLiteral("Actualiser la sélection"));
        // French uses the singular for zero, hence "0 modèle" here against "4 modèles" elsewhere.
        QCOMPARE(state.countText(), QStringLiteral("0 modèle"));

        // The same state object recovers once the variable is restored, so the address has to be
        // read again for each load and not kept from the first one.
        qputenv("HF_ENDPOINT", m_hub->baseUrl().toString().toUtf8());
        state.emptyAction();
        // No event loop has run since emptyAction(), so this proves that the state goes back to
        // loading immediately and not when the first answer arrives.
        QCOMPARE(state.content(), StoreState::Content::Loading);
        QTRY_COMPARE(state.content(), StoreState::Content::Grid);
        QCOMPARE(state.shown().size(), 6);
    }

    void searchFollowsTyping()
    {
        StoreState state(nullptr, 10ms);
        QCoro::waitFor(state.loadCurated());
        bool sawSearching = false;
        // Searching may begin and end between two polls of QTRY_VERIFY, so it is recorded from the
        // signal instead of being looked at from outside.
        connect(&state, &StoreState::changed, this, [&] { sawSearching |= state.isSearching(); });
        state.setQuery(QStringLiteral("  qwen "));
        // Both conditions are needed. Before the search starts isSearching() is false as well, so
        // waiting on that alone could succeed too early.
        QTRY_VERIFY(state.activeSearch() && !state.isSearching());
        QVERIFY(sawSearching);
        // The query was typed as "  qwen ": the spaces around it are removed before it becomes the
        // active search and before it is sent.
        QCOMPARE(*state.activeSearch(), QStringLiteral("qwen"));
        QCOMPARE(ids(state.results()).size(), 3);
        QCOMPARE(state.resultsTitle(), QStringLiteral("Résultats pour « qwen »"));
        for (const RemoteModel &model : state.results())
            QVERIFY(!model.ggufSiblings().isEmpty());
        bool asked = false;
        // The path, the term and the limit must match on one and the same request. 24 is the size
        // of the first page; the test of "show more" sees it grow to 48.
        for (const HttpRequest &request : m_hub->requests())
            asked |= request.path() == QLatin1String(FakeHub::searchPath)
                     && request.query().queryItemValue(QStringLiteral("search")) == QLatin1String("qwen")
                     && request.query().queryItemValue(QStringLiteral("limit")) == QLatin1String("24");
        QVERIFY(asked);

        // Spaces only are no search: back to the selection.
        state.setQuery(QStringLiteral("   "));
        QTRY_VERIFY(!state.activeSearch());
        QCOMPARE(state.shown().size(), 6);
        // The field still holds three spaces, and the action offered is to clear them. With an
        // untouched query the same button proposes to refresh the selection.
        QCOMPARE(state.emptyActionTitle(), QStringLiteral("Effacer la recherche"));
    }

    // A new query ends the requests of the one before: the Hub sees them go.
    void aNewSearchAbortsTheStaleOne()
    {
        StoreState state(nullptr, 0ms);
        // The fault applies once, so only the first search is slowed: it trickles out 10 bytes
        // every 200 ms while the second one is answered normally and overtakes it.
        m_hub->setFault(QLatin1String(FakeHub::searchPath), Fault{.chunkSize = 10, .chunkDelayMs = 200, .times = 1});
        QList<QString> abandoned;
        connect(&m_hub->server(), &FakeHttpServer::clientDisconnected, this, [&](const HttpRequest &request) {
            abandoned << request.query().queryItemValue(QStringLiteral("search"));
        });
        state.setQuery(QStringLiteral("lent"));
        // The first request must have reached the hub before the query changes. Otherwise it might
        // never be sent and there would be nothing to abort.
        QTRY_VERIFY(m_hub->requestCount(QLatin1String(FakeHub::searchPath)) == 1);
        state.setQuery(QStringLiteral("qwen"));
        QTRY_VERIFY(state.activeSearch() == QStringLiteral("qwen") && !state.isSearching());
        // The comparison is with the whole list: the abandoned search is seen to leave exactly
        // once, and the completed one for "qwen" must not appear.
        QTRY_COMPARE(abandoned, QList<QString>{QStringLiteral("lent")});
        QCOMPARE(ids(state.results()).size(), 3);
    }

    void gatedAndFileLessResultsAreLeftOut()
    {
        StoreState state(nullptr, 10ms);
        // This repository answers normally but offers only a README, so there is no GGUF file to
        // install and it has no place among the results.
        m_hub->setDetail(QStringLiteral("bartowski/Llama-3.2-1B-Instruct-GGUF"), R"({"id":"bartowski/Llama-3.2-1B-Instruct-GGUF","siblings":[{"rfilename":"README.md"}]})");
        state.setQuery(QStringLiteral("-"));
        QTRY_VERIFY(state.activeSearch() && !state.isSearching());
        QVERIFY(!ids(state.results()).contains(QStringLiteral("google/gemma-3-4b-it-qat-q4_0-gguf")));
        QVERIFY(!ids(state.results()).contains(QStringLiteral("bartowski/Llama-3.2-1B-Instruct-GGUF")));
        // Six agrees with the other searches in these tests: three results for "qwen", two for
        // "smol" and one for "phi".
        QCOMPARE(state.results().size(), 6);
    }

    void failedSearchKeepsTheResults()
    {
        StoreState state(nullptr, 10ms);
        state.setQuery(QStringLiteral("phi"));
        QTRY_COMPARE(state.results().size(), 1);
        // Set after the first search has succeeded, so there are results on screen that the
        // failing one could wrongly clear.
        m_hub->setFault(QLatin1String(FakeHub::searchPath), Fault{.status = 500});
        state.setQuery(QStringLiteral("smol"));
        QTRY_VERIFY(state.errorMessage().has_value());
        QCOMPARE(*state.errorMessage(), QStringLiteral("Erreur serveur (code 500)."));
        // The query is now "smol" but the list is still that of "phi": a failure adds a message
        // and leaves the last good results in place.
        QCOMPARE(ids(state.results()), QStringList{"microsoft/Phi-3-mini-4k-instruct-gguf"});
        QVERIFY(!state.isSearching());

        // A search with nothing found shows the empty state of a search.
        m_hub->clearFaults();
        state.setQuery(QStringLiteral("nothing-like-this"));
        QTRY_VERIFY(!state.errorMessage() && !state.isSearching());
        QCOMPARE(state.content(), StoreState::Content::Empty);
        QCOMPARE(state.emptyMessage(), QStringLiteral("Essayez un autre nom de modèle ou une quantification différente."));
        // The same call reloads the selection when no query is set; here it empties the query
        // instead.
        state.emptyAction();
        QCOMPARE(state.query(), QString());
    }

    void detailStateSelectsTheRecommendedFileAndFetchesWhatIsMissing()
    {
        serveTinyRepository();
        // Only the id is filled in, so the state has no file to choose from until appear() has
        // fetched the detail.
        RemoteModel bare;
        bare.id = tinyId;
        StoreDetailState state(bare);
        state.appear();
        // The fetch needs the event loop, so right after appear() nothing can be selected yet. The
        // wait that follows is what lets the answer in.
        QVERIFY(!state.selectedFile());
        QTRY_VERIFY(state.selectedFile().has_value());
        QCOMPARE(state.selectedFile()->rfilename, QStringLiteral("smollm2.Q4_K_M.gguf"));
        // README.md is not counted, while F16 is, although the hub lists no size for it.
        QCOMPARE(state.displayed().ggufSiblings().size(), 3);

        RemoteModel unknown;
        unknown.id = QStringLiteral("nobody/nothing");
        StoreDetailState failing(unknown);
        failing.appear();
        QTRY_VERIFY(failing.errorMessage().has_value());
        // The hub answers 401 for a repository it does not know. Fetching a detail reports it as a
        // plain server error with its code, whereas a 401 on a model file gets the message about
        // restricted access.
        QCOMPARE(*failing.errorMessage(), QStringLiteral("Erreur serveur (code 401)."));
    }

    // --- The screen ----------------------------------------------------------------------

    void cardsFollowTheSelectionAndTheSearch()
    {
        const std::unique_ptr<StoreView> view = shownView();
        // shownView() has not let the event loop run, so no answer can have arrived and the first
        // page must be the loading one.
        QCOMPARE(view->page(), StoreView::Page::Loading);
        QCOMPARE(view->loadingText(), QStringLiteral("Chargement de la sélection…"));
        QTRY_COMPARE(view->page(), StoreView::Page::Grid);
        QCOMPARE(view->countText(), QStringLiteral("6 modèles"));
        QStringList order;
        for (QWidget *widget : view->grid()->cards())
            order << static_cast<StoreCard *>(widget)->model().id;
        QCOMPARE(order.first(), QStringLiteral("microsoft/Phi-3-mini-4k-instruct-gguf"));
        QCOMPARE(order.last(), tinyId);
        QVERIFY(view->grid()->columns(1152) >= 3);

        StoreCard *phi = card(*view, QStringLiteral("microsoft/Phi-3-mini-4k-instruct-gguf"));
        QCOMPARE(phi->toolTip(), QStringLiteral("Voir les versions disponibles pour Phi-3-mini-4k-instruct-gguf"));
        QCOMPARE(phi->installControl()->statusText(), QStringLiteral("Installer"));

        // The letters are typed into the field one at a time, which exercises the path from the
        // line edit to the state that the tests on StoreState skip.
        QTest::keyClicks(view->searchField()->lineEdit(), QStringLiteral("smol"));
        QTRY_COMPARE(view->resultsTitle(), QStringLiteral("Résultats pour « smol »"));
        // The title and the cards are waited for separately, since the heading may change before
        // the grid has been filled again.
        QTRY_COMPARE(view->grid()->cards().size(), 2);
        QCOMPARE(view->countText(), QStringLiteral("2 modèles"));

        // Clearing the field returns to the selection.
        QTest::mouseClick(view->searchField()->clearButton(), Qt::LeftButton);
        QTRY_COMPARE(view->resultsTitle(), QStringLiteral("Sélection Nimbrel"));
        QTRY_COMPARE(view->grid()->cards().size(), 6);
    }

    // From the keyboard: Tab reaches each card before its install button, in reading order,
    // and Return (or Space) on a card opens its detail as a click does.
    void cardsAreReachedAndOpenedFromTheKeyboard()
    {
        const std::unique_ptr<StoreView> view = shownView();
        QTRY_COMPARE(view->page(), StoreView::Page::Grid);
        // Without an active window no widget has the keyboard focus: QApplication::focusWidget()
        // would be null and the key clicks below would have no target.
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        auto *first = static_cast<StoreCard *>(view->grid()->cards().at(0));
        auto *second = static_cast<StoreCard *>(view->grid()->cards().at(1));
        // From the search field, every Tab lands on something that shows it has the focus.
        view->searchField()->lineEdit()->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < 4; ++i) {
            // Each Tab is sent to the widget that has the focus at that moment, because the
            // previous one moved it.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY2(!qobject_cast<QAbstractScrollArea *>(QApplication::focusWidget()),
                     QApplication::focusWidget()->metaObject()->className());
        }
        first->setFocus(Qt::TabFocusReason);
        QVERIFY(first->hasFocus());
        // Past the card's own controls, the next card.
        QWidget *next = first;
        // The limit of 20 keeps a broken focus chain from looping for ever; the check after the
        // loop then fails. Until the second card is reached, each stop must lie inside the first
        // one, so a detour through another part of the window is caught.
        for (int i = 0; i < 20 && next != second; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            next = QApplication::focusWidget();
            if (next != second)
                QVERIFY2(first->isAncestorOf(next), qPrintable(next->objectName() + next->metaObject()->className()));
        }
        QCOMPARE(next, static_cast<QWidget *>(second));
        QSignalSpy opened(second, &StoreCard::detailRequested);
        QTest::keyClick(second, Qt::Key_Return);
        QCOMPARE(opened.size(), 1);
        // The spy counts from the start: one request after Return, two after Space, so neither key
        // opens the detail twice.
        QTest::keyClick(second, Qt::Key_Space);
        QCOMPARE(opened.size(), 2);
    }

    void emptySelectionRetriesFromItsButton()
    {
        qputenv("HF_ENDPOINT", "http://127.0.0.1:1");
        const std::unique_ptr<StoreView> view = shownView();
        QTRY_COMPARE(view->page(), StoreView::Page::Empty);
        QVERIFY(view->emptyState()->actionButton());
        QCOMPARE(view->emptyState()->actionButton()->text(), QStringLiteral("Actualiser la sélection"));
        // The address has to be valid again before the click, since the button starts the new
        // load.
        qputenv("HF_ENDPOINT", m_hub->baseUrl().toString().toUtf8());
        QTest::mouseClick(view->emptyState()->actionButton(), Qt::LeftButton);
        QTRY_COMPARE(view->page(), StoreView::Page::Grid);
        QCOMPARE(view->grid()->cards().size(), 6);
    }

    void installingIsOffWhileTheEngineIsFetched()
    {
        // A release host that sends the engine archive slowly enough to be seen.
        FakeReleaseHost host{QStringLiteral(NIMBREL_FAKE_LLAMA_SERVER)};
        const QString archive = FakeReleaseHost::archivePath(QStringLiteral("x64"));
        host.setFault(archive, Fault{.chunkSize = 20000, .chunkDelayMs = 40});
        EngineConfig config = FakeEngine().config();
        // A directory that does not exist, so no engine can be found beside the application and it
        // has to be fetched from the release host.
        config.applicationDir = QDir::tempPath() + QStringLiteral("/nimbrel-no-such-app");
        config.releaseBaseUrl = host.baseUrl().toString();
        config.machine = QStringLiteral("x86_64");
        // The digest of the fake archive is pinned under "x64", the name used in the archive's
        // path, while the machine calls itself "x86_64". The downloaded archive is checked against
        // this value.
        config.pinnedSha256 = {{QStringLiteral("x64"), host.archiveSha256()}};
        EngineManager engine(config);
        // The engine is declared before the view, so it is destroyed after it. This context has no
        // notifications.
        StoreView view(AppContext{.store = m_store.get(), .engine = &engine});
        view.resize(1200, 700);
        view.show();
        QTRY_VERIFY(card(view, tinyId));
        NimbrelButton *install = card(view, tinyId)->installControl()->installButton();
        QVERIFY(install->isEnabled());

        // A QCoro task starts running when it is called, so the download is under way while the
        // test looks at the button. The task is kept to be awaited below.
        QCoro::Task<> fetching = engine.ensureEngine();
        QTRY_COMPARE(engine.state().kind, EngineState::Kind::InstallingEngine);
        QVERIFY(!install->isEnabled());
        QCoro::waitFor(fetching);
        QVERIFY(engine.state().kind != EngineState::Kind::InstallingEngine);
        // The same button is looked at before, during and after: it comes back by itself when the
        // engine's state changes, without a reload of the grid.
        QVERIFY(install->isEnabled());
    }

    void failedSearchShowsTheBanner()
    {
        const std::unique_ptr<StoreView> view = shownView();
        QTRY_COMPARE(view->page(), StoreView::Page::Grid);
        QVERIFY(!view->messageBar()->isVisible());
        // The fault is on the search path only and is set once the selection is shown, so the
        // banner can come from nothing but the search.
        m_hub->setFault(QLatin1String(FakeHub::searchPath), Fault{.status = 429});
        view->searchField()->setText(QStringLiteral("qwen"));
        QTRY_VERIFY(view->messageBar()->isVisible());
        QCOMPARE(view->messageBar()->text(), QStringLiteral("Erreur serveur (code 429)."));
    }

    void installFromTheCardThenCancelThenFinish()
    {
        serveTinyRepository(30);
        const std::unique_ptr<StoreView> view = shownView();
        QTRY_VERIFY(card(*view, tinyId));
        StoreCard *tiny = card(*view, tinyId);
        QTest::mouseClick(tiny->installControl()->installButton(), Qt::LeftButton);
        QTRY_VERIFY(tiny->installControl()->statusText().startsWith(QStringLiteral("Téléchargement · ")));
        // Waiting for some progress means that bytes have been received before the cancel, so
        // there is really something to clean up.
        QTRY_VERIFY(m_store->downloading().value(tinyId) > 0.0);

        QTest::mouseClick(tiny->installControl()->cancelButton(), Qt::LeftButton);
        QTRY_COMPARE(tiny->installControl()->statusText(), QStringLiteral("Installer"));
        // Cancelling is the user's choice and not a failure, so no message may be left on the
        // card.
        QVERIFY(tiny->errorText().isEmpty());
        QVERIFY(m_store->installed().isEmpty());
        // The slash of the id becomes two underscores in the folder's name. Hidden files are
        // listed too, so a partial download kept under a hidden name would also be noticed. A
        // missing folder gives an empty list and passes as well.
        const QString directory = AppPaths::modelsDir() + QStringLiteral("/HuggingFaceTB__SmolLM2-360M-Instruct-GGUF");
        QVERIFY(QDir(directory).entryList(QDir::Files | QDir::Hidden).isEmpty());

        // Removes the slow serving, so the second attempt runs at full speed and must start
        // cleanly after the cancelled one.
        m_hub->clearFaults();
        QTest::mouseClick(tiny->installControl()->installButton(), Qt::LeftButton);
        QTRY_COMPARE(tiny->installControl()->statusText(), QStringLiteral("Installé"));
        QCOMPARE(m_store->installed().size(), 1);
        QCOMPARE(m_store->installed().first().fileName, QStringLiteral("smollm2.Q4_K_M.gguf"));
    }

    void failedInstallationShowsItsMessageOnTheCard()
    {
        serveTinyRepository();
        // Only the recommended file is refused, the one the card's button installs. The detail is
        // still served, so the card appears as usual.
        m_hub->setFault(FakeHub::filePath(tinyId, QStringLiteral("smollm2.Q4_K_M.gguf")), Fault{.status = 401});
        const std::unique_ptr<StoreView> view = shownView();
        QTRY_VERIFY(card(*view, tinyId));
        StoreCard *tiny = card(*view, tinyId);
        QTest::mouseClick(tiny->installControl()->installButton(), Qt::LeftButton);
        // Three attempts two seconds apart.
        QTRY_VERIFY_WITH_TIMEOUT(!tiny->errorText().isEmpty(), 15000);
        QCOMPARE(tiny->errorText(), QStringLiteral("Accès refusé (401) : ce modèle est restreint et demande un compte Hugging Face."));
        QCOMPARE(tiny->installControl()->statusText(), QStringLiteral("Installer"));
    }

    void installedRepositoryShowsItOnCardAndSheet()
    {
        serveTinyRepository();
        // init() has cleared the support directory, so it must be created before the registry can
        // be written into it.
        QDir().mkpath(AppPaths::support());
        QFile registry(AppPaths::registryURL());
        QVERIFY(registry.open(QIODevice::WriteOnly));
        registry.write(R"([{"id":"HuggingFaceTB/SmolLM2-360M-Instruct-GGUF","displayName":"SmolLM2-360M-Instruct-GGUF",)"
                       R"("author":"HuggingFaceTB","fileName":"other.gguf","fileSize":1,"quant":"","installedAt":0}])");
        registry.close();
        // The store reads the registry when it is built, so the one from init() knows nothing of
        // this entry and is replaced. This has to happen before shownView() takes the pointer.
        m_store = std::make_unique<ModelStore>();
        const std::unique_ptr<StoreView> view = shownView();
        QTRY_VERIFY(card(*view, tinyId));
        QCOMPARE(card(*view, tinyId)->installControl()->statusText(), QStringLiteral("Installé"));

        QWidget *presented = nullptr;
        connect(view.get(), &StoreView::sheetRequested, this, [&presented](QWidget *sheet) { presented = sheet; });
        // The point is near the card's corner, away from the install button, so the click goes to
        // the card itself.
        QTest::mouseClick(card(*view, tinyId), Qt::LeftButton, {}, QPoint(12, 12));
        QVERIFY(presented);
        // In the application the window takes the requested sheet. Here nobody does, so the test
        // owns it and deletes it before the view.
        std::unique_ptr<QWidget> owned(presented);
        // Another file of it is: the chosen one can still be installed beside it.
        QCOMPARE(view->detailSheet()->installControl()->statusText(), QStringLiteral("Installer cette version"));
    }

    void sheetInstallsTheChosenFile()
    {
        serveTinyRepository(10);
        const std::unique_ptr<StoreView> view = shownView();
        QTRY_VERIFY(card(*view, tinyId));
        QWidget *presented = nullptr;
        // The lambda runs during the click, so the sheet is already set and shown when the next
        // line checks it.
        connect(view.get(), &StoreView::sheetRequested, this, [&presented](QWidget *sheet) {
            presented = sheet;
            sheet->show();
        });
        QTest::mouseClick(card(*view, tinyId), Qt::LeftButton, {}, QPoint(12, 12));
        QVERIFY(presented);
        std::unique_ptr<QWidget> owned(presented);
        StoreDetailSheet *sheet = view->detailSheet();
        QCOMPARE(sheet->size(), QSize(560, 650));

        // Every GGUF file, the recommended one chosen.
        QCOMPARE(sheet->fileRows().size(), 3);
        // There is no wait here: the card's model already has its files, so the sheet can choose
        // one as soon as it opens.
        QCOMPARE(sheet->state()->selectedFile()->rfilename, QStringLiteral("smollm2.Q4_K_M.gguf"));
        QCOMPARE(sheet->installControl()->statusText(), QStringLiteral("Installer cette version"));

        // The rows follow the hub's listing, in which Q8_0 comes first. Choosing it proves that
        // the sheet installs the selected file and not the recommended one.
        QTest::mouseClick(sheet->fileRows().at(0), Qt::LeftButton);
        QCOMPARE(sheet->state()->selectedFile()->rfilename, QStringLiteral("smollm2.Q8_0.gguf"));
        QTest::mouseClick(sheet->installControl()->installButton(), Qt::LeftButton);
        QTRY_VERIFY(sheet->installControl()->statusText().startsWith(QStringLiteral("Téléchargement · ")));
        // The card shows the download started from the sheet because both follow the store's
        // progress for the same repository id.
        QTRY_VERIFY(card(*view, tinyId)->installControl()->statusText().startsWith(QStringLiteral("Téléchargement · ")));

        // Closing the sheet leaves the installation running.
        QSignalSpy closing(sheet, &StoreDetailSheet::closeRequested);
        QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
        QCOMPARE(closing.size(), 1);
        // Deletes the sheet in the middle of the download; `sheet` must not be used after this.
        // The installation belongs to the store, so the card still reaches "Installé".
        owned.reset();
        QTRY_COMPARE(card(*view, tinyId)->installControl()->statusText(), QStringLiteral("Installé"));
        QCOMPARE(m_store->installed().first().fileName, QStringLiteral("smollm2.Q8_0.gguf"));
    }

    // --- Fitting this computer -------------------------------------------------------------

    // A verdict comes from the model's real shape when its file's head can be read, from the
    // weights alone when they already exceed the memory, and not at all otherwise.
    void cardsSayWhatFitsAndTheFilterHidesTheRest()
    {
        const QString small = QStringLiteral("acme/Small-GGUF"), huge = QStringLiteral("acme/Huge-GGUF"),
                      unknown = QStringLiteral("acme/Unknown-GGUF");
        serveRepository(small, {{QStringLiteral("real.Q4_K_M.gguf"), 1'500'000'000}}, 30);
        serveRepository(huge, {{QStringLiteral("huge.Q4_K_M.gguf"), 40'000'000'000}}, 20);
        serveRepository(unknown, {{QStringLiteral("unknown.Q4_K_M.gguf"), 3'000'000'000}}, 10);
        listInSearch({small, huge, unknown});

        const std::unique_ptr<StoreView> view = shownView();
        StoreState *state = view->state();
        // A fixed machine with 16 GB of memory, so the verdicts do not depend on the computer
        // running the tests.
        state->fit()->setMachine({16'000'000'000, 0});
        view->searchField()->setText(QStringLiteral("gguf"));
        QTRY_COMPARE(view->grid()->cards().size(), 3);
        // All three probes must have ended. A model without a verdict has an empty text, and so
        // does one not yet examined, so the check on `unknown` would otherwise pass too early.
        QTRY_VERIFY(state->fit()->hasProbed(small) && state->fit()->hasProbed(huge) && state->fit()->hasProbed(unknown));
        QCOMPARE(card(*view, small)->fitText(), QStringLiteral("Adapté à cet ordinateur"));
        QCOMPARE(card(*view, huge)->fitText(), QStringLiteral("Trop grand pour cet ordinateur (16 Go de mémoire)"));
        // Its 3 GB are below the 16 GB of memory, and its content is not a GGUF head that could be
        // read, so nothing is claimed. The 40 GB of `huge` exceed the memory without any reading.
        QCOMPARE(card(*view, unknown)->fitText(), QString());

        // The same choices on a smaller machine: the small one only just fits.
        state->fit()->setMachine({2'200'000'000, 0});
        // The weights take 1.5 of the 2.2 GB, which leaves 0.7 GB for all the rest. The new
        // verdict is there at once, since the shape already read is used again.
        QCOMPARE(card(*view, small)->fitText(), QStringLiteral("Juste : fermez d'autres applications"));
        state->fit()->setMachine({16'000'000'000, 0});

        QTest::mouseClick(view->fitFilter(), Qt::LeftButton);
        QVERIFY(state->onlyFitting());
        // A model without a verdict stays visible: the filter removes only what is known not to
        // fit.
        QCOMPARE(ids(state->visible()), (QStringList{small, unknown}));
        QTRY_COMPARE(view->grid()->cards().size(), 2);
        QVERIFY(!card(*view, huge));
        QCOMPARE(view->countText(), QStringLiteral("2 modèles"));
        QTest::mouseClick(view->fitFilter(), Qt::LeftButton);
        QTRY_COMPARE(view->grid()->cards().size(), 3);

        // When the filter hides everything, the empty state says so and turns it off.
        state->fit()->setMachine({1'000'000'000, 0});
        // With 1 GB the weights alone are too large for all three, at 1.5, 40 and 3 GB. Even the
        // model whose head cannot be read now gets a verdict and is hidden.
        state->setOnlyFitting(true);
        QTRY_COMPARE(view->page(), StoreView::Page::Empty);
        QCOMPARE(state->emptyMessage(), QStringLiteral("Aucun de ces modèles ne tient dans la mémoire de cet ordinateur."));
        QCOMPARE(view->emptyState()->actionButton()->text(), QStringLiteral("Afficher tous les modèles"));
        QTest::mouseClick(view->emptyState()->actionButton(), Qt::LeftButton);
        QVERIFY(!state->onlyFitting());
        QTRY_COMPARE(view->page(), StoreView::Page::Grid);
        // The button turned off the filter only; the search the user typed is kept.
        QCOMPARE(state->query(), QStringLiteral("gguf"));
    }

    void sheetSaysWhatEachChoiceIsAndWhetherItFits()
    {
        const QString id = QStringLiteral("acme/Split-GGUF");
        serveRepository(id, {{QStringLiteral("real.Q4_K_M.gguf"), 1'000'000'000},
                             {QStringLiteral("big-Q8_0-00001-of-00002.gguf"), 9'000'000'000},
                             {QStringLiteral("big-Q8_0-00002-of-00002.gguf"), 9'000'000'000},
                             {QStringLiteral("mmproj-F16.gguf"), 600'000'000}});
        StoreFit fit;
        fit.setMachine({16'000'000'000, 0});
        // The sheet keeps using `fit`, which is declared first and so outlives it. The detail must
        // have been fetched successfully, since its value is dereferenced directly.
        StoreDetailSheet sheet(*QCoro::waitFor(HuggingFaceClient::detail(id)).value, context(), &fit);
        sheet.show();
        // A split model is one row; the projector is none.
        QCOMPARE(sheet.fileRows().size(), 2);
        QTRY_COMPARE(sheet.fitText(), QStringLiteral("Adapté à cet ordinateur"));
        // Only the start and the end of the text are compared, because the free space between them
        // depends on the disk running the test.
        QVERIFY(sheet.choiceText().startsWith(QStringLiteral("1 Go · ")));
        QVERIFY(sheet.choiceText().endsWith(QStringLiteral(" libres sur le disque")));

        QTest::mouseClick(sheet.fileRows().at(1), Qt::LeftButton);
        // The size is that of both parts together, 9 + 9 = 18 GB, which exceeds the 16 GB of
        // memory although each part alone would not.
        QCOMPARE(sheet.choiceText().section(QStringLiteral(" · "), 0, 0), QStringLiteral("18 Go"));
        QCOMPARE(sheet.fitText(), QStringLiteral("Trop grand pour cet ordinateur (16 Go de mémoire)"));
    }

    // --- Installed repositories ------------------------------------------------------------

    // A second quantisation installs from the sheet beside the first; removing asks which,
    // and takes only that one.
    void secondQuantisationInstallsThenOneIsRemoved()
    {
        const QString id = QStringLiteral("acme/Two-GGUF");
        serveRepository(id, {{QStringLiteral("two.Q4_K_M.gguf"), 40000}, {QStringLiteral("two.Q8_0.gguf"), 70000}});
        const RemoteModel model = *QCoro::waitFor(HuggingFaceClient::detail(id)).value;
        // Installs the default file, Q4_K_M, before the sheet is opened. That is why the sheet
        // later says "Déjà installé" for it, but "Installé" for the file installed while it is
        // open.
        QCoro::waitFor(m_store->download(model, *model.defaultFile()));
        QVERIFY(m_store->isInstalled(id, QStringLiteral("two.Q4_K_M.gguf")));

        StoreDetailSheet sheet(model, context());
        sheet.show();
        QCOMPARE(sheet.installControl()->statusText(), QStringLiteral("Déjà installé"));
        QVERIFY(sheet.installControl()->chatButton()->isVisible());
        QCOMPARE(sheet.sizeText(), QStringLiteral("40 ko")); // the chosen version's, not 110 ko
        QTest::mouseClick(sheet.fileRows().at(1), Qt::LeftButton);
        QCOMPARE(sheet.installControl()->statusText(), QStringLiteral("Installer cette version"));
        QCOMPARE(sheet.sizeText(), QStringLiteral("70 ko"));
        QTest::mouseClick(sheet.installControl()->installButton(), Qt::LeftButton);
        // Installed here: it reads as such, with "Discuter"; the other one was there before.
        QTRY_COMPARE(sheet.installControl()->statusText(), QStringLiteral("Installé"));
        QVERIFY(sheet.installControl()->chatButton()->isVisible());
        QCOMPARE(m_store->installedFiles(id).size(), 2);
        QTest::mouseClick(sheet.fileRows().at(0), Qt::LeftButton);
        QCOMPARE(sheet.installControl()->statusText(), QStringLiteral("Déjà installé"));
        // Goes back to the Q8_0 row, because the sheet must have it selected to show the effect of
        // its removal further down.
        QTest::mouseClick(sheet.fileRows().at(1), Qt::LeftButton);

        const QList<StoreActions::Choice> choices = StoreActions::choices(context(), id);
        QStringList texts;
        for (const StoreActions::Choice &choice : choices)
            texts << choice.text;
        // One choice for each installed file, then one for all of them. The position matters: the
        // next step applies choices.at(1), which is Q8_0.
        QCOMPARE(texts, (QStringList{"Supprimer Q4_K_M · 40 ko", "Supprimer Q8_0 · 70 ko", "Supprimer tous les fichiers"}));
        StoreActions::apply(context(), choices.at(1));
        QCOMPARE(m_store->installedFiles(id).size(), 1);
        QVERIFY(m_store->isInstalled(id, QStringLiteral("two.Q4_K_M.gguf")));
        // Checks the disk as well as the registry: removing one file must leave the other one in
        // place.
        QVERIFY(m_store->installed().first().existsOnDisk());
        // The open sheet follows the store and offers the version again as soon as it is removed.
        QCOMPARE(sheet.installControl()->statusText(), QStringLiteral("Installer cette version"));
        QCOMPARE(StoreActions::choices(context(), id).size(), 1); // no "all" for one file

        StoreActions::apply(context(), StoreActions::choices(context(), id).first());
        QVERIFY(!m_store->isInstalled(id));
    }

    void discussOpensTheModelInTheLibrary()
    {
        serveTinyRepository();
        const RemoteModel model = *QCoro::waitFor(HuggingFaceClient::detail(tinyId)).value;
        QCoro::waitFor(m_store->download(model, *model.defaultFile()));
        MainWindow window(context());
        window.resize(1200, 800);
        window.show();
        RootView *root = window.rootView();
        // Space 1 is the store and space 0 the library; the same numbers are used for select(),
        // space() and tab().
        root->select(1);
        auto *view = qobject_cast<StoreView *>(root->space(1));
        QTRY_VERIFY(card(*view, tinyId));
        NimbrelButton *discuss = card(*view, tinyId)->installControl()->chatButton();
        QVERIFY(discuss->isVisibleTo(view));
        QTest::mouseClick(discuss, Qt::LeftButton);
        QCOMPARE(root->tab(), 0);
        auto *library = qobject_cast<LibraryView *>(root->space(0));
        QVERIFY(library);
        QCOMPARE(library->model()->selection(), tinyId);

        // From the sheet: it closes on the way.
        root->select(1);
        QTest::mouseClick(card(*view, tinyId), Qt::LeftButton, {}, QPoint(12, 12));
        QTRY_VERIFY(root->sheets()->isOpen());
        // Clears what the card's button selected, so the last check cannot pass on the old
        // selection.
        library->model()->select({});
        QTest::mouseClick(view->detailSheet()->installControl()->chatButton(), Qt::LeftButton);
        QTRY_VERIFY(!root->sheets()->isOpen());
        QCOMPARE(root->tab(), 0);
        QCOMPARE(library->model()->selection(), tinyId);
    }

    // An installation resumed at launch shows where the user looks: in the library (above an
    // empty list that no longer says it is empty) and first among the store's cards, though
    // the selection does not list it; once done it is in the library and its card says so.
    void aResumedInstallationShowsInTheLibraryAndTheStore()
    {
        const QString id = QStringLiteral("acme/Resumed-GGUF");
        serveRepository(id, {{QStringLiteral("resumed.Q4_K_M.gguf"), 60000}});
        // 60000 bytes in chunks of 2000 are 30 chunks, at 40 ms each about 1.2 seconds: time
        // enough to look at both the library and the store during the download.
        m_hub->setFault(FakeHub::filePath(id, QStringLiteral("resumed.Q4_K_M.gguf")), Fault{.chunkSize = 2000, .chunkDelayMs = 40});
        QDir().mkpath(AppPaths::support());
        // Writes what an interrupted run would have left: one entry with the id, a line break and
        // the file name. The QSettings object is a temporary, so its value is on disk at the end
        // of the statement, before the installation is resumed.
        QSettings(AppPaths::settingsFile(), QSettings::IniFormat)
            .setValue(QStringLiteral("installs/pending"), QStringList{id + QStringLiteral("\nresumed.Q4_K_M.gguf")});
        MainWindow window(context());
        window.resize(1200, 800);
        window.show();
        // Called by the test once the window exists. The store was built before the entry was
        // written, so the pending list has to be read here and not at construction.
        m_store->resumePendingInstalls();
        auto *library = qobject_cast<LibraryView *>(window.rootView()->space(0));
        QTRY_COMPARE(library->downloads()->shownIds(), QStringList{id});
        QVERIFY(library->downloads()->isVisible());
        QCOMPARE(library->emptyTitle(), QStringLiteral("Installation en cours"));
        QTRY_VERIFY(library->downloads()->control(id)->statusText().startsWith(QStringLiteral("Téléchargement · ")));

        window.rootView()->select(1);
        auto *store = qobject_cast<StoreView *>(window.rootView()->space(1));
        QTRY_COMPARE(store->page(), StoreView::Page::Grid);
        QTRY_VERIFY(!store->grid()->cards().isEmpty());
        auto *first = static_cast<StoreCard *>(store->grid()->cards().first());
        // The selection does not contain this repository, so its card can only come from the
        // installation under way, and it stands before the curated ones.
        QCOMPARE(first->model().id, id);
        QVERIFY(first->installControl()->statusText().startsWith(QStringLiteral("Téléchargement · ")));

        QTRY_VERIFY_WITH_TIMEOUT(m_store->isInstalled(id), 15000);
        // With nothing left to download the section disappears, and the model moves to the
        // library's rows.
        QTRY_VERIFY(library->downloads()->isHidden());
        QCOMPARE(library->rows().size(), 1);
        QTRY_COMPARE(card(*store, id)->installControl()->statusText(), QStringLiteral("Installé"));
        QCOMPARE(library->emptyTitle(), QStringLiteral("Votre bibliothèque est vide"));
    }

    // A download that fails stays in the library, saying why, until it is put away.
    void aFailedDownloadSaysWhyInTheLibrary()
    {
        const QString id = QStringLiteral("acme/Broken-GGUF");
        serveRepository(id, {{QStringLiteral("broken.Q4_K_M.gguf"), 60000}});
        m_hub->setFault(FakeHub::filePath(id, QStringLiteral("broken.Q4_K_M.gguf")), Fault{.status = 404});
        MainWindow window(context());
        window.resize(1200, 800);
        window.show();
        auto *library = qobject_cast<LibraryView *>(window.rootView()->space(0));
        const RemoteModel model = *QCoro::waitFor(HuggingFaceClient::detail(id)).value;
        // The returned task is dropped on purpose of the scenario: a QCoro coroutine goes on
        // without its handle, and the failure is read from the store afterwards.
        m_store->download(model, *model.defaultFile());
        // A failing download is tried several times with pauses of two seconds, which can come
        // close to the usual five seconds of QTRY_VERIFY, hence the longer limit.
        QTRY_VERIFY_WITH_TIMEOUT(m_store->downloadError().contains(id), 15000);
        QTRY_COMPARE(library->downloads()->shownIds(), QStringList{id});
        // A failed download has no install control any more; its entry shows the reason and a
        // button to put it away.
        QVERIFY(!library->downloads()->control(id));
        QStringList texts;
        for (const QLabel *label : library->downloads()->findChildren<QLabel *>())
            texts << label->text();
        QVERIFY2(texts.contains(QStringLiteral("Téléchargement échoué : Fichier introuvable (404) : il a sans doute été "
                                               "retiré ou renommé sur le serveur.")),
                 qPrintable(texts.join(u'|')));
        NimbrelButton *dismiss = nullptr;
        // The button is recognised by its accessible name or its tooltip, whichever carries the
        // word.
        for (NimbrelButton *button : library->downloads()->findChildren<NimbrelButton *>()) {
            if (button->accessibleName() == QStringLiteral("Masquer") || button->toolTip() == QStringLiteral("Masquer"))
                dismiss = button;
        }
        QVERIFY(dismiss);
        dismiss->click();
        QTRY_VERIFY(library->downloads()->isHidden());
    }

    // --- More results ----------------------------------------------------------------------

    void resultsComeByDownloadsAndShowMoreAsksForTheNextPage()
    {
        QStringList listed;
        for (int i = 0; i < 30; ++i) {
            const QString id = QStringLiteral("acme/Model-%1-GGUF").arg(i);
            // The downloads rise with the index, from 1000 to 1029, so the hub's listing is in the
            // opposite order to the one the store must show.
            serveRepository(id, {{QStringLiteral("m.Q4_K_M.gguf"), 1000}}, 1000 + i);
            listed << id;
        }
        listInSearch(listed);
        const std::unique_ptr<StoreView> view = shownView();
        view->searchField()->setText(QStringLiteral("model"));
        QTRY_COMPARE(view->grid()->cards().size(), 24);
        QTRY_VERIFY(view->showMoreButton()->isVisible());
        // The first page is Model-0 to Model-23, so the highest count is 1023. Model-29 has more
        // downloads but has not been fetched yet: the sorting covers what was received.
        QCOMPARE(view->state()->results().first().downloads, 1023);
        QCOMPARE(view->state()->results().last().downloads, 1000);

        // The reader stays where they were while the page grows under them.
        QScrollBar *scroll = view->scrollArea()->verticalScrollBar();
        // setValue() is limited to the current maximum, so the layout must have made the page tall
        // enough before 300 can be reached.
        QTRY_VERIFY(scroll->maximum() > 300);
        scroll->setValue(300);
        QTest::mouseClick(view->showMoreButton(), Qt::LeftButton);
        QTRY_COMPARE(view->grid()->cards().size(), 30);
        QCOMPARE(scroll->value(), 300);
        // With all 30 models received, the sorting runs over the whole list and Model-29 comes
        // first.
        QCOMPARE(view->state()->results().first().downloads, 1029);
        // The next page is not asked for by an offset: the search is sent again with the limit
        // raised from 24 to 48. The 30 models found are fewer than that, so the button goes away.
        bool asked = false;
        for (const HttpRequest &request : m_hub->requests())
            asked |= request.path() == QLatin1String(FakeHub::searchPath)
                     && request.query().queryItemValue(QStringLiteral("limit")) == QLatin1String("48");
        QVERIFY(asked);
        QVERIFY(!view->showMoreButton()->isVisible()); // the Hub had no more
    }

    void theWindowPresentsTheSheet()
    {
        MainWindow window(context());
        window.resize(1200, 800);
        window.show();
        RootView *root = window.rootView();
        root->select(1);
        auto *view = qobject_cast<StoreView *>(root->space(1));
        QVERIFY(view);
        QTRY_VERIFY(card(*view, tinyId));
        QTest::mouseClick(card(*view, tinyId), Qt::LeftButton, {}, QPoint(12, 12));
        QTRY_VERIFY(root->sheets()->isOpen());
        QCOMPARE(root->sheets()->content(), view->detailSheet());
        QTest::mouseClick(view->detailSheet()->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(!root->sheets()->isOpen());
        // Closing also ends the view's hold on the sheet, so that the next click on a card opens a
        // new one.
        QTRY_VERIFY(!view->detailSheet());

        // Escape closes it too, and About still opens and closes as before.
        QTest::mouseClick(card(*view, tinyId), Qt::LeftButton, {}, QPoint(12, 12));
        QTRY_VERIFY(root->sheets()->isOpen());
        // The key goes to the overlay itself, which has to handle Escape whatever the sheet
        // contains.
        QTest::keyClick(root->sheets(), Qt::Key_Escape);
        QTRY_VERIFY(!root->sheets()->isOpen());
        root->setAuxiliary(RootView::AuxiliarySheet::About);
        QTRY_VERIFY(root->sheets()->isOpen());
        QTest::keyClick(root->sheets(), Qt::Key_Escape);
        QTRY_VERIFY(!root->sheets()->isOpen());
        // The window's own record of the open sheet must be cleared as well, not only the overlay.
        QVERIFY(!root->auxiliary());
    }

    // Closing the window while a model downloads asks first; "Annuler" keeps everything open.
    void quittingDuringADownloadAsks()
    {
        serveTinyRepository(30);
        MainWindow window(context());
        window.show();
        const RemoteModel model = *QCoro::waitFor(HuggingFaceClient::detail(tinyId)).value;
        m_store->download(model, *model.defaultFile());
        QTRY_VERIFY(m_store->downloading().value(tinyId) > 0.0);

        QString asked;
        // Must be called before close(), which blocks in the message box's own event loop. The
        // timer of 0 ms fires inside that loop, when the box is the active modal widget, and the
        // click then lets close() return.
        const auto answerWith = [&asked](const QString &choice) {
            QTimer::singleShot(0, [&asked, choice] {
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                QVERIFY(box);
                asked = box->text();
                for (QAbstractButton *button : box->buttons()) {
                    if (button->text() == choice)
                        button->click();
                }
            });
        };
        answerWith(QStringLiteral("Annuler"));
        // QWidget::close() returns false when the close event is refused, which is how "Annuler"
        // shows here.
        QVERIFY(!window.close());
        QCOMPARE(asked, QStringLiteral("Un téléchargement est en cours. Quitter quand même ? Il reprendra au prochain lancement."));
        QVERIFY(window.isVisible());
        QVERIFY(m_store->activeInstalls().contains(tinyId));

        answerWith(QStringLiteral("Quitter"));
        QVERIFY(window.close());
        // Closing the window does not destroy the store, which belongs to the test. The
        // installation is cancelled by hand so that the last part starts with nothing under way.
        m_store->cancelDownload(tinyId);
        QTRY_VERIFY(m_store->activeInstalls().isEmpty());

        // Nothing under way: no question.
        asked.clear();
        // No answer is prepared this time: `asked` stays empty only if no box appears.
        window.show();
        QVERIFY(window.close());
        QVERIFY(asked.isEmpty());
    }

    void sheetCancelsAndShowsErrors()
    {
        serveTinyRepository(30);
        StoreDetailSheet sheet(*QCoro::waitFor(HuggingFaceClient::detail(tinyId)).value, context());
        sheet.show();
        QTest::mouseClick(sheet.installControl()->installButton(), Qt::LeftButton);
        QTRY_VERIFY(sheet.installControl()->statusText().startsWith(QStringLiteral("Téléchargement · ")));
        QTest::mouseClick(sheet.installControl()->cancelButton(), Qt::LeftButton);
        QTRY_COMPARE(sheet.installControl()->statusText(), QStringLiteral("Installer cette version"));
        // As on the card, a cancelled installation leaves no message behind.
        QVERIFY(sheet.messageText().isEmpty());

        // Replaces the slow serving of the same file with a refusal, so the next attempt fails
        // instead of being cancelled.
        m_hub->setFault(FakeHub::filePath(tinyId, QStringLiteral("smollm2.Q4_K_M.gguf")), Fault{.status = 404});
        // From the keyboard: the focus stays on the sheet's control as the download fails.
        sheet.activateWindow();
        // The focus can only be given and checked in an active window.
        QVERIFY(QTest::qWaitForWindowActive(&sheet));
        sheet.installControl()->installButton()->setFocus();
        QTest::keyClick(sheet.installControl()->installButton(), Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(!sheet.messageText().isEmpty(), 15000);
        // Once the attempts are over the focus must be on the install button, so that a keyboard
        // user can try again without looking for it.
        QTRY_VERIFY(sheet.installControl()->installButton()->hasFocus());
        QCOMPARE(sheet.messageText(), QStringLiteral("Fichier introuvable (404) : il a sans doute été retiré ou renommé sur le serveur."));
    }
};

// Provides the main function that runs TestStore. The moc file is included after it because a
// class with Q_OBJECT defined in a .cpp file needs its generated code in the same file.
NIMBREL_TEST_GUI_MAIN(TestStore)
#include "tst_store.moc"
