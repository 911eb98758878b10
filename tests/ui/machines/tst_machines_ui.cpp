// The "Machines de calcul" sheet: opened from the engine badge, adding and using machines,
// and sharing this computer (with this test executable standing in for the RPC worker).
#include "OtherAccount.h"
#include "TestMain.h"

#include "catalogue/ModelStore.h"
#include "core/NotificationCenter.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "machines/MachinePool.h"
#include "machines/MachineSettings.h"
#include "machines/MachineSharing.h"
#include "machines/PairingCode.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/ListElements.h"
#include "ui/machines/MachineRow.h"
#include "ui/machines/MachinesScreen.h"
#include "ui/machines/MachinesView.h"
#include "ui/shell/EngineStatusBadge.h"
#include "ui/shell/MainWindow.h"
#include "ui/shell/RootView.h"
#include "ui/shell/SheetOverlay.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QRegularExpression>
#include <QTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <csignal>
#include <memory>

namespace {

// Set in the environment that a sharing start hands to its worker: the test executable then
// behaves as the engine's rpc-server ("-H unix:/path", or "-H host -p port") instead of running
// the tests, and answers every byte with its upper case.
constexpr const char *workerSwitch = "NIMBREL_TEST_AS_RPC_WORKER";

int runAsWorker(int argc, char **argv)
{
    // A worker built with AddressSanitizer aborts when a library is preloaded before its
    // runtime (as stdbuf does): the stand-in refuses the same way, sanitized or not.
    if (!qEnvironmentVariableIsEmpty("LD_PRELOAD")) {
        fputs("==1==ASan runtime does not come first in initial library list\n", stderr);
        return 1;
    }
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString host = args.value(args.indexOf(QStringLiteral("-H")) + 1);
    QLocalServer local;
    QTcpServer network;
    const auto answer = [](QIODevice *socket) {
        QObject::connect(socket, &QIODevice::readyRead, socket, [socket] { socket->write(socket->readAll().toUpper()); });
    };
    if (host.startsWith(QLatin1String("unix:"))) {
        if (!local.listen(host.mid(5)))
            return 1;
        QObject::connect(&local, &QLocalServer::newConnection, &local, [&] {
            while (QLocalSocket *socket = local.nextPendingConnection())
                answer(socket);
        });
    } else {
        const qsizetype p = args.indexOf(QStringLiteral("-p"));
        if (p < 0 || p + 1 >= args.size() || !network.listen(QHostAddress(host), args[p + 1].toUShort()))
            return 1;
        QObject::connect(&network, &QTcpServer::newConnection, &network, [&] {
            while (QTcpSocket *socket = network.nextPendingConnection())
                answer(socket);
        });
    }
    // As the worker lists its devices at start.
    fputs("Starting RPC server v3.0.0\nDevices:\n  CPU: Processeur de test (16384 MiB, 12000 MiB free)\n", stdout);
    fflush(stdout);
    return app.exec();
}

// Through a "--rpc" endpoint of a load ("unix:/path", or "127.0.0.1:port" as forwarders once
// were): what comes back.
QByteArray exchange(const QString &endpoint, const QByteArray &bytes)
{
    QLocalSocket local;
    QTcpSocket network;
    QIODevice *device = &local;
    if (endpoint.startsWith(QLatin1String("unix:"))) {
        local.connectToServer(endpoint.mid(5));
        if (!local.waitForConnected(5000))
            return {};
    } else {
        device = &network;
        network.connectToHost(endpoint.section(u':', 0, 0), endpoint.section(u':', 1).toUShort());
        if (!network.waitForConnected(5000))
            return {};
    }
    device->write(bytes);
    QByteArray answer;
    const auto closed = [&] {
        return local.state() != QLocalSocket::ConnectedState && network.state() != QAbstractSocket::ConnectedState;
    };
    (void)QTest::qWaitFor([&] { return (answer += device->readAll()).size() >= bytes.size() || closed(); }, 5000);
    return answer;
}

// The stand-in workers this process runs.
QList<qint64> workers()
{
    return OtherAccount::children(QCoreApplication::applicationPid(), QByteArrayLiteral("\0-H\0"));
}

// The signals the children of this process ignore, from /proc (SigIgn, a hexadecimal mask).
QList<quint64> ignoredSignalsOfChildren()
{
    QList<quint64> masks;
    for (qint64 pid : OtherAccount::children(QCoreApplication::applicationPid())) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("SigIgn:"))
                masks << line.mid(7).trimmed().toULongLong(nullptr, 16);
    }
    return masks;
}

// A main window with the machine services, as the application entry builds it.
struct Shell
{
    explicit Shell(bool withMachines)
    {
        if (withMachines) {
            pool = std::make_unique<MachinePool>(QStringLiteral("ordinateur-de-test"));
            sharing = std::make_unique<MachineSharing>(QStringLiteral("/nonexistent/rpc-server"));
        }
        context = {.store = &store, .resources = &ResourceGovernor::shared(), .machines = pool.get(),
                   .sharing = sharing.get(), .notifications = &notifications};
        window = std::make_unique<MainWindow>(context);
    }
    RootView *root() const { return window->rootView(); }

    ModelStore store;
    NotificationCenter notifications;
    std::unique_ptr<MachinePool> pool;
    std::unique_ptr<MachineSharing> sharing;
    AppContext context;
    std::unique_ptr<MainWindow> window;
};

QAction *machinesAction(const QList<QAction *> &actions)
{
    for (QAction *action : actions)
        if (action->text() == QStringLiteral("Machines de calcul…"))
            return action;
    return nullptr;
}

void type(FieldFrame *field, const QString &text)
{
    field->lineEdit()->setText(text);
}

// With NIMBREL_TEST_GRAB_DIR set, the widget as drawn, then with its sheet scrolled down.
void grabIfAsked(QWidget *widget, QScrollArea *scroll, const QString &name)
{
    const QString directory = qEnvironmentVariable("NIMBREL_TEST_GRAB_DIR");
    if (directory.isEmpty())
        return;
    QCoreApplication::processEvents(); // the new palette reaches the standard widgets
    widget->grab().save(QDir(directory).filePath(name + QStringLiteral(".png")));
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    widget->grab().save(QDir(directory).filePath(name + QStringLiteral("-end.png")));
    scroll->verticalScrollBar()->setValue(0);
}

} // namespace

class TestMachinesUi : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Theme::setAppearance(Appearance::Light); // as the application does before its window
    }

    void cleanup()
    {
        qunsetenv(workerSwitch);
        TestSupport::clearSupportDirectory();
    }

    // The badge offers the sheet only when this Nimbrel has the machine services.
    void badgeMenuOpensTheSheet_data()
    {
        QTest::addColumn<bool>("withMachines");
        QTest::newRow("with the services") << true;
        QTest::newRow("without") << false;
    }

    void badgeMenuOpensTheSheet()
    {
        QFETCH(bool, withMachines);
        Shell shell(withMachines);
        QWidget menu;
        QAction *entry = machinesAction(shell.root()->topBar()->badge()->menuActions(&menu));
        QCOMPARE(entry != nullptr, withMachines);
        if (!entry)
            return;
        entry->trigger();
        QCOMPARE(shell.root()->auxiliary(), std::optional(RootView::AuxiliarySheet::Machines));
        auto *view = qobject_cast<MachinesView *>(shell.root()->sheets()->content());
        QVERIFY(view);
        QVERIFY(view->sharePanel() && view->machinesPanel());
        const QList<NimbrelButton *> buttons = view->findChildren<NimbrelButton *>();
        const auto close = std::find_if(buttons.begin(), buttons.end(),
                                        [](NimbrelButton *b) { return b->toolTip() == QStringLiteral("Fermer"); });
        QVERIFY(close != buttons.end());
        (*close)->click();
        QTRY_VERIFY(!shell.root()->auxiliary());
    }

    // Below the engine's own choices, after a separator, with "Serveur local…" beside it.
    void machinesEntryFollowsTheEnginesChoices()
    {
        EngineManager engine;
        EngineStatusBadge badge(&engine);
        badge.setOffersMachines(true);
        QWidget menu;
        const QList<QAction *> actions = badge.menuActions(&menu);
        QCOMPARE(actions.size(), 5);
        QCOMPARE(actions.at(0)->text(), QStringLiteral("Automatique"));
        QVERIFY(actions.at(2)->isSeparator());
        QCOMPARE(actions.at(3), machinesAction(actions));
        QSignalSpy requested(&badge, &EngineStatusBadge::machinesRequested);
        actions.at(3)->trigger();
        QCOMPARE(requested.size(), 1);
        QCOMPARE(actions.at(4)->text(), QStringLiteral("Serveur local…"));
        QSignalSpy local(&badge, &EngineStatusBadge::localApiRequested);
        actions.at(4)->trigger();
        QCOMPARE(local.size(), 1);
    }

    // A keyboard user reaches the badge with Tab and opens its menu with Return or Space.
    void badgeMenuOpensFromTheKeyboard_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    void badgeMenuOpensFromTheKeyboard()
    {
        QFETCH(int, key);
        EngineManager engine;
        EngineStatusBadge badge(&engine);
        badge.setOffersMachines(true);
        QCOMPARE(badge.focusPolicy(), Qt::TabFocus);
        badge.show();
        QStringList offered;
        QTimer::singleShot(200, &badge, [&offered] {
            if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
                for (const QAction *action : menu->actions())
                    offered << action->text();
                menu->close();
            }
        });
        QTest::keyClick(&badge, Qt::Key(key));
        QVERIFY(offered.contains(QStringLiteral("Serveur local…")));
        QVERIFY(offered.contains(QStringLiteral("Machines de calcul…")));
    }

    // A part whose service is absent is left out.
    void absentServicesLeaveTheirPartOut()
    {
        MachinePool pool(QStringLiteral("ici"));
        MachineSharing sharing(QStringLiteral("/nonexistent/rpc-server"));
        MachinesView onlyPool(&pool, nullptr);
        QVERIFY(!onlyPool.sharePanel() && onlyPool.machinesPanel());
        MachinesView onlySharing(nullptr, &sharing);
        QVERIFY(onlySharing.sharePanel() && !onlySharing.machinesPanel());
    }

    // A refused address or code says why under the form and keeps what was typed; a good one
    // is asked first ("Vérification…"), then added with how it answered (here nobody
    // listens), the form emptied and the machine kept in the settings.
    void addingAMachine_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("problem");
        const QString code = PairingCode::generate();
        QTest::newRow("no address") << "" << code << "Adresse invalide : indiquez nom-ou-adresse:port.";
        QTest::newRow("port too large") << "atelier:70000" << code << "Adresse invalide : indiquez nom-ou-adresse:port.";
        QTest::newRow("space in the name") << "mon atelier:50052" << code << "Adresse invalide : indiquez nom-ou-adresse:port.";
        QTest::newRow("short code") << "atelier:50052" << "ABCD-EFGH"
                                    << "Code d'appariement invalide : recopiez-le tel que l'autre machine l'affiche.";
        QTest::newRow("good") << QStringLiteral("127.0.0.1:%1").arg(TestSupport::freePort()) << code.toLower() << "";
        QTest::newRow("good, as shown, by name") << QStringLiteral("localhost:%1").arg(TestSupport::freePort()) << code << "";
    }

    void addingAMachine()
    {
        QFETCH(QString, address);
        QFETCH(QString, code);
        QFETCH(QString, problem);
        MachinePool pool(QStringLiteral("ici"));
        MachinesView view(&pool, nullptr);
        view.show();
        QVERIFY(view.emptyLine()->isVisible());
        QVERIFY(!view.addProblemLabel()->isVisible());
        type(view.addressField(), address);
        type(view.codeField(), code);
        view.addButton()->click();
        if (problem.isEmpty())
            QCOMPARE(view.addButton()->text(), QStringLiteral("Vérification…"));
        QTRY_COMPARE_WITH_TIMEOUT(view.addButton()->text(), QStringLiteral("Ajouter"), 15000);

        QCOMPARE(view.addProblemLabel()->isVisible(), !problem.isEmpty());
        QCOMPARE(view.addProblemLabel()->text(), problem);
        if (!problem.isEmpty()) {
            QVERIFY(view.rows().isEmpty());
            QCOMPARE(view.addressField()->lineEdit()->text(), address);
            return;
        }
        QCOMPARE(view.rows().size(), 1);
        MachineRow *row = view.rows().first();
        QCOMPARE(row->name(), MachineSettings::splitAddress(address)->first);
        QCOMPARE(row->statePill()->text(), QStringLiteral("Injoignable"));
        QVERIFY(row->useSwitch()->isChecked());
        QVERIFY(!view.emptyLine()->isVisible());
        QVERIFY(view.addressField()->lineEdit()->text().isEmpty() && view.codeField()->lineEdit()->text().isEmpty());
        QCOMPARE(MachineSettings::machines().size(), 1);
    }

    // After a refusal, a machine that is accepted clears the refusal.
    void anAcceptedMachineClearsTheRefusal()
    {
        MachinePool pool(QStringLiteral("ici"));
        MachinesView view(&pool, nullptr);
        view.show();
        type(view.addressField(), QStringLiteral("atelier"));
        type(view.codeField(), QStringLiteral("pas un code"));
        view.codeField()->lineEdit()->returnPressed(); // Entrée adds too
        QTRY_VERIFY(view.addProblemLabel()->isVisible());
        type(view.addressField(), QStringLiteral("127.0.0.1:%1").arg(TestSupport::freePort()));
        type(view.codeField(), PairingCode::generate());
        view.codeField()->lineEdit()->returnPressed();
        QTRY_VERIFY_WITH_TIMEOUT(!view.addProblemLabel()->isVisible(), 15000);
        QCOMPARE(view.rows().size(), 1);
    }

    // "Utiliser" and the remove button act on their own machine; "Vérifier" shows how each
    // answered, here a port where nobody listens.
    void rowsActOnTheirMachine()
    {
        MachinePool pool(QStringLiteral("ici"));
        const quint16 closed = TestSupport::freePort();
        QVERIFY(pool.add(QStringLiteral("127.0.0.1:%1").arg(closed), PairingCode::generate()));
        QVERIFY(pool.add(QStringLiteral("une-machine-au-nom-vraiment-tres-long-du-laboratoire.example.org:50052"),
                         PairingCode::generate()));
        MachinesView view(&pool, nullptr);
        view.show();
        QCOMPARE(view.rows().size(), 2);

        view.rows().at(1)->useSwitch()->click();
        QVERIFY(pool.machines().at(0).entry.enabled);
        QVERIFY(!pool.machines().at(1).entry.enabled);
        QVERIFY(!view.rows().at(1)->useSwitch()->isChecked());

        view.rows().at(1)->removeButton()->click();
        QCOMPARE(pool.machines().size(), 1);
        QCOMPARE(view.rows().size(), 1);
        QCOMPARE(view.rows().at(0)->name(), QStringLiteral("127.0.0.1"));

        // Opening the sheet asks them once; then "Vérifier" again.
        QTRY_VERIFY_WITH_TIMEOUT(view.verifyButton()->isEnabled(), 25000);
        view.verifyButton()->click();
        QVERIFY(!view.verifyButton()->isEnabled()); // one check at a time
        QTRY_COMPARE_WITH_TIMEOUT(view.rows().at(0)->statePill()->text(), QStringLiteral("Injoignable"), 10000);
        QTRY_VERIFY(view.verifyButton()->isEnabled());
        QCOMPARE(view.rows().at(0)->statePill()->tint(), Tint::secondary());

        view.rows().at(0)->removeButton()->click();
        QVERIFY(view.emptyLine()->isVisible());
        QVERIFY(!view.verifyButton()->isEnabled()); // nothing to check
    }

    // A machine that answers shows its name and devices as it gave them through the link; the
    // sharing side lists the peers it turned away.
    void machinesSayWhatTheyHave()
    {
        qputenv(workerSwitch, "1");
        MachineSharing sharing(QCoreApplication::applicationFilePath());
        sharing.setName(QStringLiteral("atelier"));
        QVERIFY2(QCoro::waitFor(sharing.start(QStringLiteral("127.0.0.1:%1").arg(TestSupport::freePort()))), qPrintable(sharing.error()));
        QTRY_COMPARE(sharing.info().devices.size(), 1);
        // A peer gone while the worker answers must not kill it: it runs with SIGPIPE ignored.
        const QList<quint64> ignored = ignoredSignalsOfChildren();
        QCOMPARE(ignored.size(), 1);
        QVERIFY(ignored.first() & (quint64(1) << (SIGPIPE - 1)));
        MachinePool pool(QStringLiteral("ici"));
        QVERIFY(pool.add(sharing.addresses().first(), sharing.code()));
        QVERIFY(pool.add(sharing.addresses().first(), PairingCode::generate()));

        MachinesView view(&pool, &sharing);
        view.show();
        QVERIFY(!view.refusalsLine()->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(view.rows().at(1)->statePill()->text(), QStringLiteral("Code refusé"), 10000);

        MachineRow *atelier = view.rows().at(0);
        QCOMPARE(atelier->statePill()->text(), QStringLiteral("Connectée"));
        QCOMPARE(atelier->name(), QStringLiteral("atelier"));
        // After a relaunch, before it answers again, it keeps the name it gave.
        QCOMPARE(MachinePool(QStringLiteral("ici")).machines().at(0).name(), QStringLiteral("atelier"));
        QVERIFY(atelier->devicesLabel()->isVisible());
        QVERIFY2(QRegularExpression(QStringLiteral("^CPU \\(Processeur de test\\) · [0-9,]+ Go libres$"))
                     .match(atelier->devicesLabel()->text())
                     .hasMatch(),
                 qPrintable(atelier->devicesLabel()->text()));
        QVERIFY(!view.rows().at(1)->devicesLabel()->isVisible());

        QTRY_VERIFY(view.refusalsLine()->isVisible());
        QVERIFY2(QRegularExpression(QStringLiteral("^Accès refusés :\n\\d\\d:\\d\\d · [^ ]*127.0.0.1 : code refusé$"))
                     .match(view.refusalsLabel()->text())
                     .hasMatch(),
                 qPrintable(view.refusalsLabel()->text()));
        grabIfAsked(&view, view.findChild<QScrollArea *>(), QStringLiteral("machines-answered"));

        // Added from the form with a wrong code: refused before it is added, the code kept
        // and focused to be corrected; corrected, it is added as it answers.
        QVERIFY(QTest::qWaitForWindowActive(&view));
        type(view.addressField(), sharing.addresses().first());
        type(view.codeField(), PairingCode::generate());
        view.addButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(view.addProblemLabel()->isVisible(), 10000);
        QVERIFY(view.addProblemLabel()->text().startsWith(QStringLiteral("Code refusé")));
        QCOMPARE(view.rows().size(), 2);
        QVERIFY(!view.codeField()->lineEdit()->text().isEmpty());
        QTRY_VERIFY(view.codeField()->lineEdit()->hasFocus());
        type(view.codeField(), sharing.code());
        view.addButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(view.rows().size(), 3, 10000);
        QCOMPARE(view.rows().at(2)->statePill()->text(), QStringLiteral("Connectée"));
        QVERIFY(!view.addProblemLabel()->isVisible());
        sharing.stop();
    }

    // While this computer is shared and while a load uses it through forwarders, another account
    // of the computer reaches neither the worker nor a forwarder: only the pairing listener
    // faces others, and it asks for the code.
    void onlyThePairedComputerReachesTheWorker()
    {
        if (const QString why = OtherAccount::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        qputenv(workerSwitch, "1");
        MachineSharing sharing(QCoreApplication::applicationFilePath());
        QVERIFY2(QCoro::waitFor(sharing.start(QStringLiteral("127.0.0.1:%1").arg(TestSupport::freePort()))), qPrintable(sharing.error()));
        const quint16 pairing = sharing.addresses().first().section(u':', -1).toUShort();
        MachinePool pool(QStringLiteral("ici"));
        QVERIFY(pool.add(sharing.addresses().first(), sharing.code()));
        const QList<RpcWorker> used = QCoro::waitFor(pool.openForLoad());
        QCOMPARE(used.size(), 1);
        QCOMPARE(exchange(used.first().address, "couche"), QByteArray("COUCHE")); // the way in works

        const QList<qint64> worker = workers();
        QCOMPARE(worker.size(), 1);
        const QList<OtherAccount::Listening> sockets =
            OtherAccount::listeningSockets({QCoreApplication::applicationPid(), worker.first()}, {pairing});
        QStringList listed;
        for (const OtherAccount::Listening &socket : sockets)
            listed << socket.text();
        // The worker's and the forwarder's, at least: the probe looks where it must.
        QVERIFY2(sockets.size() >= 2, qPrintable(listed.join(u'\n')));
        QVERIFY2(std::any_of(sockets.begin(), sockets.end(), [&](const auto &socket) { return socket.pid == worker.first(); }),
                 qPrintable(listed.join(u'\n')));
        const QString exposed = OtherAccount::exposure(sockets);
        QVERIFY2(exposed.isEmpty(), qPrintable(exposed));
        pool.closeForwarders();
        sharing.stop();
    }

    // A worker that dies while shared is started again; one that keeps dying interrupts the
    // share, which says why, and paired computers are told the same instead of "Connectée".
    void aKilledWorkerIsStartedAgainThenTheShareSaysItStopped()
    {
        qputenv(workerSwitch, "1");
        MachineSharing sharing(QCoreApplication::applicationFilePath());
        sharing.setName(QStringLiteral("atelier"));
        QVERIFY2(QCoro::waitFor(sharing.start(QStringLiteral("127.0.0.1:%1").arg(TestSupport::freePort()))), qPrintable(sharing.error()));
        MachinePool pool(QStringLiteral("ici"));
        QVERIFY(pool.add(sharing.addresses().first(), sharing.code()));
        QList<RpcWorker> used = QCoro::waitFor(pool.openForLoad());
        QCOMPARE(used.size(), 1);
        QCOMPARE(exchange(used.first().address, "a"), QByteArray("A"));

        for (int restart = 1; restart <= MachineSharing::restartsPerMinute; ++restart) {
            const QList<qint64> before = workers();
            QCOMPARE(before.size(), 1);
            QVERIFY(::kill(pid_t(before.first()), SIGKILL) == 0);
            // One look at the processes per try: a worker may end between two looks.
            QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                         const QList<qint64> now = workers();
                                         return now.size() == 1 && now.first() != before.first();
                                     }()),
                                     10000);
            // The new worker serves the paired computer through the same forwarder.
            QTRY_COMPARE_WITH_TIMEOUT(exchange(used.first().address, "b"), QByteArray("B"), 10000);
            QVERIFY(sharing.error().isEmpty());
        }
        QSignalSpy changed(&sharing, &MachineSharing::changed);
        QVERIFY(::kill(pid_t(workers().value(0)), SIGKILL) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(!sharing.error().isEmpty(), 10000);
        QVERIFY2(sharing.error().startsWith(QStringLiteral("Partage interrompu : ")), qPrintable(sharing.error()));
        QVERIFY2(sharing.error().contains(QStringLiteral("arrêt forcé (signal 9)")), qPrintable(sharing.error()));
        QVERIFY(!changed.isEmpty());
        QTRY_VERIFY(workers().isEmpty());
        // The paired computer is told, and its next load leaves the machine out saying why.
        QStringList skipped;
        used = QCoro::waitFor(pool.openForLoad(&skipped));
        QVERIFY(used.isEmpty());
        QCOMPARE(skipped, QStringList{QStringLiteral("atelier (%1)").arg(sharing.error())});
        QCOMPARE(pool.machines().first().state, MachineForwarder::State::Refused);
        QTRY_VERIFY(!sharing.refusals().isEmpty());
        QVERIFY2(sharing.refusals().first().endsWith(sharing.error()), qPrintable(sharing.refusals().first()));
        sharing.stop();
    }

    // A worker that cannot start puts the switch back and says why; nothing is shown to copy.
    void aFailedStartShowsItsError()
    {
        MachineSharing sharing(QStringLiteral("/nonexistent/rpc-server"));
        MachinesView view(nullptr, &sharing);
        view.show();
        QVERIFY(!view.shareErrorLine()->isVisible());
        view.shareSwitch()->click();
        QVERIFY(!sharing.isSharing());
        QVERIFY(!view.shareSwitch()->isChecked());
        QVERIFY(view.shareErrorLine()->isVisible());
        QCOMPARE(view.shareErrorLabel()->text(),
                 QStringLiteral("Le moteur de calcul partagé est introuvable : /nonexistent/rpc-server"));
        QVERIFY(!view.shareDetails()->isVisible());
    }

    // While sharing: the address and the code, "Copier" puts the code on the clipboard,
    // "Nouveau code" replaces it; turning the switch off ends it all.
    void sharingShowsTheCodeToType()
    {
        qputenv(workerSwitch, "1");
        const quint16 port = TestSupport::freePort();
        MachineSettings::setListenAddress(QStringLiteral("127.0.0.1:%1").arg(port));
        MachineSharing sharing(QCoreApplication::applicationFilePath());
        MachinesView view(nullptr, &sharing);
        view.show();
        QVERIFY(!view.shareDetails()->isVisible());

        view.shareSwitch()->click();
        QTRY_VERIFY2_WITH_TIMEOUT(sharing.isSharing(), qPrintable(sharing.error()), 15000);
        QTRY_VERIFY(view.shareSwitch()->isChecked());
        QVERIFY(view.shareDetails()->isVisible());
        QVERIFY(!view.shareErrorLine()->isVisible());
        QCOMPARE(view.addressesLabel()->text(), QStringLiteral("127.0.0.1:%1").arg(port));
        const QString code = view.codeLabel()->text();
        QVERIFY(QRegularExpression(QStringLiteral("^([0-9A-Z]{4}-){6}[0-9A-Z]{2}$")).match(code).hasMatch());

        view.copyButton()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), code);
        view.newCodeButton()->click();
        QVERIFY(view.codeLabel()->text() != code);
        QCOMPARE(view.codeLabel()->text(), sharing.code());

        view.shareSwitch()->click();
        QVERIFY(!sharing.isSharing());
        QVERIFY(!view.shareDetails()->isVisible());
    }

    // "Partager au démarrage" and the listening address are kept for the next start; an
    // emptied address is the default one, and a malformed one is refused when sharing starts.
    void settingsAreKeptForTheNextStart()
    {
        MachineSharing sharing(QStringLiteral("/nonexistent/rpc-server"));
        MachinesView view(nullptr, &sharing);
        view.show();
        QVERIFY(!view.startupBox()->isChecked());
        QCOMPARE(view.listenField()->lineEdit()->text(), QStringLiteral("0.0.0.0:50052"));

        view.startupBox()->click();
        QVERIFY(MachineSettings::sharesAtStartup());
        QLineEdit *listen = view.listenField()->lineEdit();
        listen->setText(QStringLiteral("  192.168.1.20:6000 "));
        listen->editingFinished();
        QCOMPARE(MachineSettings::listenAddress(), QStringLiteral("192.168.1.20:6000"));
        listen->clear();
        listen->editingFinished();
        QCOMPARE(MachineSettings::listenAddress(), QStringLiteral("0.0.0.0:50052"));

        listen->setText(QStringLiteral("pas:une:adresse"));
        listen->editingFinished();
        view.shareSwitch()->click();
        QCOMPARE(view.shareErrorLabel()->text(), QStringLiteral("Adresse d'écoute invalide : « pas:une:adresse »"));

        MachinesView reopened(nullptr, &sharing);
        QVERIFY(reopened.startupBox()->isChecked());
        QCOMPARE(reopened.listenField()->lineEdit()->text(), QStringLiteral("pas:une:adresse"));
    }

    // At the window's smallest size, in both appearances, with several machines and long names:
    // the sheet fits the window, and each row keeps its state, switch and button inside it.
    void fitsTheSmallestWindow()
    {
        qputenv(workerSwitch, "1");
        MachineSettings::setListenAddress(QStringLiteral("127.0.0.1:%1").arg(TestSupport::freePort()));
        Shell shell(false);
        MachinePool pool(QStringLiteral("ici"));
        MachineSharing sharing(QCoreApplication::applicationFilePath());
        for (const QString &address : {QStringLiteral("station-de-calcul-du-laboratoire-de-recherche-appliquee.example.org:50052"),
                                       QStringLiteral("192.168.1.30:50052"), QStringLiteral("[fe80::1c2b:3ff:fe4d:5e6f]:50052"),
                                       QStringLiteral("portable-salon:50100")})
            QVERIFY(pool.add(address, PairingCode::generate()));
        pool.setEnabled(2, false);
        QVERIFY(QCoro::waitFor(sharing.start(MachineSettings::listenAddress())));
        shell.window->resize(MainWindow::minimumContentSize);
        shell.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(shell.window.get()));
        auto *view = new MachinesView(&pool, &sharing);
        shell.root()->presentSheet(view);
        QTRY_VERIFY(shell.root()->sheets()->card() && shell.root()->sheets()->card()->graphicsEffect() == nullptr);

        const QRect card = shell.root()->sheets()->card()->geometry();
        QVERIFY2(shell.root()->rect().contains(card), qPrintable(QStringLiteral("%1 %2").arg(card.width()).arg(card.height())));
        for (MachineRow *row : view->rows()) {
            const QRect inside = row->rect();
            for (QWidget *part : {static_cast<QWidget *>(row->statePill()), static_cast<QWidget *>(row->useSwitch()),
                                  static_cast<QWidget *>(row->removeButton())})
                QVERIFY(inside.contains(part->geometry()));
            QVERIFY(row->geometry().right() < view->machinesPanel()->width());
        }
        auto *scroll = view->findChild<QScrollArea *>();
        for (bool dark : {false, true}) {
            Theme::setAppearance(dark ? Appearance::Dark : Appearance::Light);
            grabIfAsked(shell.window.get(), scroll, dark ? QStringLiteral("machines-dark") : QStringLiteral("machines-light"));
        }
        Theme::setAppearance(Appearance::Light);
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(workerSwitch))
        return runAsWorker(argc, argv);
    TestSupport::isolateDataHome();
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestMachinesUi tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_machines_ui.moc"
