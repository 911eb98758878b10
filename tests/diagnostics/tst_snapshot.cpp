// The snapshot renderer's logic without widgets: which capture is blank, which one is
// written and what is printed, and the order of its steps against a scripted host.
#include "TestMain.h"

#include "core/NotificationCenter.h"
#include "diagnostics/SnapshotHarness.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {

// `count` bytes of `fill`, with the given bytes changed.
QByteArray pixels(qsizetype count, char fill, const QList<std::pair<qsizetype, char>> &changes = {})
{
    // Each index in `changes` must be below `count`; if an index is repeated, the later value
    // stays.
    QByteArray bytes(count, fill);
    for (const auto &[index, value] : changes)
        bytes[index] = value;
    return bytes;
}

SnapshotHarness::Image image(const QByteArray &bytes, const QByteArray &png = "PNG-BYTES")
{
    SnapshotHarness::Image result;
    // Four bytes a pixel in a single row: 400 bytes make the 100x1 that the save rows expect.
    result.size = QSize(int(bytes.size() / 4), 1);
    result.pixels = bytes;
    // The bytes are captured by value, since the encoder is called after this function's arguments
    // are gone.
    result.encodePng = [png]() -> std::optional<QByteArray> {
        // Empty PNG bytes stand for an encoder that fails, as the "encoding fails" row needs.
        if (png.isEmpty())
            return std::nullopt;
        return png;
    };
    return result;
}

// Records what the sequence asks of the interface.
class ScriptedHost : public SnapshotHarness::Host
{
public:
    // The log is borrowed and must outlive the host. Tests pass the list that also receives other
    // events, so one list shows the order of everything.
    explicit ScriptedHost(QStringList *log, bool sheets = true)
        : m_log(log)
        , m_sheets(sheets)
    {
    }

    void useDarkAppearance() override { m_log->append(QStringLiteral("dark")); }
    // Busy for that many looks, then ready.
    int busyLooks = 0;
    bool busy() override
    {
        // A look that finds the screen ready leaves no entry, so the default of 0 adds nothing to
        // the logs of the sequence rows.
        if (busyLooks <= 0)
            return false;
        --busyLooks;
        m_log->append(QStringLiteral("busy"));
        return true;
    }
    bool hasMainWindow() override { return true; }
    // Nothing is written to disk. Only the file name is logged, because the temporary directory
    // differs at each run.
    void saveMainWindow(const QString &path) override { m_log->append(QFileInfo(path).fileName()); }
    void shrinkToMinimum() override { m_log->append(QStringLiteral("shrink")); }
    void restoreFrame() override { m_log->append(QStringLiteral("restore")); }
    bool chatShown = false;     // a model was opened at start
    bool modelInstalled = true; // one can be opened
    bool hasChat() override { return chatShown; }
    bool openChat() override
    {
        // Logged before the outcome is known, so an attempt without any model still shows in the
        // sequence.
        m_log->append(QStringLiteral("open chat"));
        return chatShown || modelInstalled;
    }
    void showSampleConversation() override { m_log->append(QStringLiteral("sample conversation")); }
    bool saveSheet(const QString &path) override
    {
        // A missing sheet leaves no entry and no sheet shown; the sequence learns of it only from
        // the returned false.
        if (!m_sheets)
            return false;
        m_log->append(QFileInfo(path).fileName());
        // From here hasSheet() answers true until endSheet() is called.
        m_sheetShown = true;
        return true;
    }
    bool hasSheet() override { return m_sheetShown; }
    void endSheet() override
    {
        m_log->append(QStringLiteral("end sheet"));
        m_sheetShown = false;
    }
    // A fixed line, so that the log shows each time the sequence lists the windows.
    QStringList describeWindows() override { return {QStringLiteral("window « Nimbrel » visible=true")}; }
    // Only logged: really quitting would end the test program before its checks.
    void quit() override { m_log->append(QStringLiteral("quit")); }

private:
    QStringList *m_log;
    bool m_sheets;
    bool m_sheetShown = false;
};

using MaybeImage = std::optional<SnapshotHarness::Image>;

// Every delay is one millisecond: the steps still go through the event loop in their real order,
// but a whole run stays short.
constexpr SnapshotHarness::Delays instant{1ms, 1ms, 1ms, 1ms, 1ms, 1ms, 1ms};

} // namespace

// Lets the optional image be a test column; the tables spell the type out, which is the same type
// as the alias.
Q_DECLARE_METATYPE(MaybeImage)

class TestSnapshot : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void looksBlank_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("blank");
        // Below 65 bytes the answer is blank whatever the content, even with values 0 and 255 side
        // by side.
        QTest::newRow("fewer than 65 bytes, however varied") << pixels(64, 0, {{0, char(255)}}) << true;
        // Brightness doesn't matter, only the spread between the lowest and highest byte read,
        // which is 0 here.
        QTest::newRow("one colour") << pixels(400, char(200)) << true;
        // The bytes read are 10 and 15. A spread of 5 is the largest that still counts as blank;
        // the next row has 16 and crosses the limit.
        QTest::newRow("spread of 5 is still blank") << pixels(400, 10, {{8, 15}}) << true;
        QTest::newRow("spread of 6 at a sampled byte") << pixels(400, 10, {{8, 16}}) << false;
        // 400 / 4096 rounds down to 0, yet not every byte is read: index 8 is, in the row above,
        // and index 9 is not.
        QTest::newRow("difference between sampled bytes is not seen") << pixels(400, 10, {{9, char(255)}}) << true;
        // 40 000 bytes: every 9th byte (40 000 / 4096) is read.
        QTest::newRow("large image, sampled byte differs") << pixels(40000, 0, {{18, 40}}) << false;
        // Index 17 falls between the samples at 9 and 18, while the 18 of the row above is hit.
        QTest::newRow("large image, unsampled byte differs") << pixels(40000, 0, {{17, 40}}) << true;
    }

    void looksBlank()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, blank);
        QCOMPARE(SnapshotHarness::looksBlank(bytes), blank);
    }

    void save_data()
    {
        const QByteArray blank = pixels(400, 0);
        // Index 0 is a sampled byte, and 255 has to be read as unsigned: as a signed char it would
        // be -1, a spread of 1, and the image would pass for blank.
        const QByteArray drawn = pixels(400, 0, {{0, char(255)}});
        QTest::addColumn<std::optional<SnapshotHarness::Image>>("layer");
        QTest::addColumn<std::optional<SnapshotHarness::Image>>("window");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QStringList>("lines");
        // Both captures are usable here, so the PNG bytes, different for each, tell which one was
        // written. The %1 is replaced with the file's path in save().
        QTest::newRow("layer image first") << std::optional(image(drawn, "LAYER")) << std::optional(image(drawn, "WINDOW"))
                                           << QByteArray("LAYER")
                                           << QStringList{"tab-0.png layer=100x1 window=100x1", "écrit %1 100x1"};
        // The line still reports both sizes: a blank capture has a size, only a missing one is
        // printed as nil.
        QTest::newRow("blank layer, window image used")
            << std::optional(image(blank, "LAYER")) << std::optional(image(drawn, "WINDOW")) << QByteArray("WINDOW")
            << QStringList{"tab-0.png layer=100x1 window=100x1", "écrit %1 100x1"};
        QTest::newRow("no layer image") << std::optional<SnapshotHarness::Image>() << std::optional(image(drawn, "WINDOW"))
                                        << QByteArray("WINDOW")
                                        << QStringList{"tab-0.png layer=nil window=100x1", "écrit %1 100x1"};
        // Empty expected bytes mean that save() must return false.
        QTest::newRow("both blank") << std::optional(image(blank)) << std::optional(image(blank)) << QByteArray()
                                    << QStringList{"tab-0.png layer=100x1 window=100x1", "échec de rendu : tab-0.png"};
        QTest::newRow("nothing captured") << std::optional<SnapshotHarness::Image>()
                                          << std::optional<SnapshotHarness::Image>() << QByteArray()
                                          << QStringList{"tab-0.png layer=nil window=nil", "échec de rendu : tab-0.png"};
        // The layer is drawn and therefore chosen; the failure comes only afterwards, from its
        // encoder, and has its own message.
        QTest::newRow("encoding fails") << std::optional(image(drawn, QByteArray()))
                                        << std::optional<SnapshotHarness::Image>() << QByteArray()
                                        << QStringList{"tab-0.png layer=100x1 window=nil", "échec d'encodage : tab-0.png"};
    }

    void save()
    {
        QFETCH(std::optional<SnapshotHarness::Image>, layer);
        QFETCH(std::optional<SnapshotHarness::Image>, window);
        QFETCH(QByteArray, written);
        QFETCH(QStringList, lines);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tab-0.png"));
        QFile stale(path); // an existing file is replaced
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("OLD CONTENT THAT IS LONGER");
        stale.close();

        QStringList printed;
        const bool saved = SnapshotHarness::save(path, layer, window, [&](const QString &line) { printed << line; });

        QStringList expected;
        // Only the "écrit" lines hold a %1; the others come out of arg() with their text
        // unchanged.
        for (const QString &line : lines)
            expected << QStringLiteral("[snapshot] ") + line.arg(path);
        QCOMPARE(printed, expected);
        QCOMPARE(saved, !written.isEmpty());
        if (saved) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), written);
        }
    }

    void saveReportsWriteErrors()
    {
        QStringList printed;
        const QString path = QStringLiteral("/nonexistent-directory-for-nimbrel/help.png");
        // The spread of 9 gets the image past the blank check, so that the save goes as far as
        // opening the file, in a directory that isn't there.
        QVERIFY(!SnapshotHarness::save(path, image(pixels(400, 0, {{0, 9}})), std::nullopt,
                                       [&](const QString &line) { printed << line; }));
        // The line with the sizes comes first, then the error.
        QCOMPARE(printed.size(), 2);
        // Only the prefix is compared, since the rest depends on the system's error text.
        QVERIFY2(printed.last().startsWith(QStringLiteral("[snapshot] erreur d'écriture : ")), qPrintable(printed.last()));
    }

    void settingsFromEnvironment_data()
    {
        QTest::addColumn<QByteArray>("directory");
        QTest::addColumn<QByteArray>("appearance");
        QTest::addColumn<QByteArray>("minimum");
        QTest::addColumn<bool>("runs");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("reduced");
        QTest::newRow("all on") << QByteArray("/tmp/x") << QByteArray("dark") << QByteArray("1") << true << true << true;
        // A variable set to an empty string counts as no request, so there are no settings at all
        // and the last two columns are not looked at.
        QTest::newRow("empty directory does nothing") << QByteArray("") << QByteArray("dark") << QByteArray("1") << false
                                                      << false << false;
        // Values are compared exactly: "Dark" is not "dark" and "true" is not "1". The run still
        // takes place, with both options off.
        QTest::newRow("other case keeps the appearance") << QByteArray("/tmp/x") << QByteArray("Dark") << QByteArray("true")
                                                          << true << false << false;
    }

    void settingsFromEnvironment()
    {
        QFETCH(QByteArray, directory);
        QFETCH(QByteArray, appearance);
        QFETCH(QByteArray, minimum);
        QFETCH(bool, runs);
        qputenv("NIMBREL_SNAPSHOT_DIR", directory);
        qputenv("NIMBREL_SNAPSHOT_APPEARANCE", appearance);
        qputenv("NIMBREL_SNAPSHOT_MIN", minimum);
        qputenv("NIMBREL_SNAPSHOT_CONVERSATION", minimum); // the same rule: exactly "1"
        const std::optional<SnapshotHarness::Settings> settings = SnapshotHarness::Settings::fromEnvironment();
        // Unset before the first check: a failing QCOMPARE returns at once and would leave the
        // variables to the tests that follow.
        qunsetenv("NIMBREL_SNAPSHOT_DIR");
        qunsetenv("NIMBREL_SNAPSHOT_APPEARANCE");
        qunsetenv("NIMBREL_SNAPSHOT_MIN");
        qunsetenv("NIMBREL_SNAPSHOT_CONVERSATION");
        QCOMPARE(settings.has_value(), runs);
        // Without a directory the optional is empty and must not be dereferenced.
        if (runs) {
            QTEST(settings->dark, "dark");
            QTEST(settings->minimum, "reduced");
            QTEST(settings->conversation, "reduced");
        }
    }

    void sequence_data()
    {
        QTest::addColumn<bool>("minimum");
        QTest::addColumn<bool>("sheets");
        QTest::addColumn<QString>("conversation"); // "asked", "chat open", "asked, no model" or ""
        QTest::addColumn<QStringList>("log");
        // Each tab is asked for by notification before its capture; the other order would save the
        // previous tab under the new name.
        const QStringList tabs{"post selectTab 0", "tab-0.png", "post selectTab 1", "tab-1.png",
                               "post selectTab 2", "tab-2.png", "post selectTab 3", "tab-3.png"};
        // Each sheet is ended before the next is requested, and the closing message comes before
        // quitting.
        const QStringList sheets{"post showAbout", "about.png", "end sheet", "post showHelp", "help.png", "end sheet",
                                 "post showDocuments", "documents.png", "end sheet",
                                 "post showLocalApi", "local-api.png", "end sheet",
                                 "post showTools", "tools.png", "end sheet",
                                 "[snapshot] terminé", "quit"};
        // The tab captures finish on tab 3, so the sequence goes back to tab 0 before it opens the
        // chat.
        const QStringList conversation{"post selectTab 0", "open chat", "sample conversation",
                                       "chat-conversation.png"};
        QTest::newRow("tabs, then About, then Help") << false << true << "" << tabs + sheets;
        // The window gets its frame back before the sheets, so only min.png is taken at the
        // reduced size.
        QTest::newRow("minimum size after the tabs")
            << true << true << ""
            << tabs + QStringList{"post selectTab 0", "shrink", "min.png", "restore"} + sheets;
        QTest::newRow("conversation asked") << false << true << "asked" << tabs + conversation + sheets;
        // The setting is off in this row; a chat that is already open is enough to render the
        // conversation, and openChat() is called all the same.
        QTest::newRow("conversation whenever a chat is open") << false << true << "chat open" << tabs + conversation + sheets;
        QTest::newRow("conversation before the minimum size")
            << true << true << "asked"
            << tabs + conversation + QStringList{"post selectTab 0", "shrink", "min.png", "restore"} + sheets;
        // Without a model there is no sample and no capture, only a message, and the run carries
        // on with the sheets.
        QTest::newRow("conversation asked without any model")
            << false << true << "asked, no model"
            << tabs
                   + QStringList{"post selectTab 0", "open chat",
                                 "[snapshot] aucun modèle installé : pas de conversation à rendre"}
                   + sheets;
        // A sheet that can't be saved is not ended. Its name and the list of windows are printed,
        // then the next one is tried, so one missing sheet doesn't stop the run.
        QTest::newRow("sheet not found")
            << false << false << ""
            << tabs
                   + QStringList{"post showAbout", "[snapshot] feuille introuvable : about",
                                 "[snapshot] window « Nimbrel » visible=true", "post showHelp",
                                 "[snapshot] feuille introuvable : help", "[snapshot] window « Nimbrel » visible=true",
                                 "post showDocuments", "[snapshot] feuille introuvable : documents",
                                 "[snapshot] window « Nimbrel » visible=true", "post showLocalApi",
                                 "[snapshot] feuille introuvable : local-api", "[snapshot] window « Nimbrel » visible=true",
                                 "post showTools", "[snapshot] feuille introuvable : tools",
                                 "[snapshot] window « Nimbrel » visible=true",
                                 "[snapshot] terminé", "quit"};
    }

    void sequence()
    {
        QFETCH(bool, minimum);
        QFETCH(bool, sheets);
        QFETCH(QString, conversation);
        QFETCH(QStringList, log);
        QTemporaryDir dir;
        // Notifications, host calls and printed lines all land in this list, which is what makes
        // their relative order comparable.
        QStringList events;
        NotificationCenter notifications;
        connect(&notifications, &NotificationCenter::posted, this, [&](const QString &name, const QVariant &object) {
            // Keeps what follows the first dot, so a name of the form x.selectTab is logged as
            // "post selectTab".
            QString line = QStringLiteral("post ") + name.section(QLatin1Char('.'), 1);
            // Selecting a tab carries its number, giving "post selectTab 0"; showing a sheet
            // carries nothing and gets no trailing space.
            if (object.isValid())
                line += QLatin1Char(' ') + object.toString();
            events << line;
        });
        // True for both "asked" and "asked, no model", false for "chat open" and the empty string.
        // Dark is off, so no row expects a "dark" entry.
        SnapshotHarness::Settings settings{dir.path(), false, minimum, conversation.startsWith("asked")};
        auto host = std::make_shared<ScriptedHost>(&events, sheets);
        host->chatShown = conversation == "chat open";
        // False for a single row; elsewhere openChat() succeeds even when no chat was open at the
        // start.
        host->modelInstalled = conversation != "asked, no model";
        QCoro::waitFor(SnapshotHarness::run(settings, instant, &notifications, host,
                                            [&](const QString &line) { events << line; }));
        QCOMPARE(events, log);
    }

    void captureWaitsForABusyScreen_data()
    {
        QTest::addColumn<int>("looks");
        QTest::addColumn<int>("waits");
        QTest::newRow("ready after two looks") << 2 << 2;
        // The host would stay busy for 1000 looks; the expected 5 is the 5 ms limit divided by the
        // 1 ms poll set in the test.
        QTest::newRow("never ready: gives up at the limit") << 1000 << 5;
    }

    void captureWaitsForABusyScreen()
    {
        QFETCH(int, looks);
        QFETCH(int, waits);
        QTemporaryDir dir;
        QStringList events;
        // Not connected to the list here, so posted notifications don't shift the positions that
        // are compared below.
        NotificationCenter notifications;
        auto host = std::make_shared<ScriptedHost>(&events);
        host->busyLooks = looks;
        SnapshotHarness::Delays delays = instant;
        delays.busyLimit = 5ms;
        delays.busyPoll = 1ms;
        QCoro::waitFor(SnapshotHarness::run({dir.path(), false, false}, delays, &notifications, host,
                                            [](const QString &) {}));
        // The first capture comes only after the screen stopped being busy (or the limit).
        QCOMPARE(events.indexOf(QStringLiteral("tab-0.png")), waits);
        // Together with the position of tab-0.png, this shows that the entries before the first
        // capture are busy looks and nothing else.
        QCOMPARE(events.mid(0, waits), QStringList(waits, QStringLiteral("busy")));
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestSnapshot)
#include "tst_snapshot.moc"
