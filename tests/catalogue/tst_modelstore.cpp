/*
 * Checks the registry of installed models as it goes from JSON on the disk to a list in memory and
 * back, together with the folders and files its entries point to. Most tests write a registry by
 * hand, construct a ModelStore, which loads it at once, then act on the store and compare its list
 * with what is left on the disk. They share one support directory, emptied before each test, so
 * the registry and files must be in place before the store is constructed. Removal is checked from
 * both sides: what has to go and what has to stay.
 */
#include "TestMain.h"

#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "core/ReferenceDate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

namespace {

// Replaces the whole registry, creating the support folder first since init() has just cleared it.
// A failing QVERIFY here marks the test as failed but returns from this helper only, not from the
// test that called it.
void writeRegistry(const QByteArray &json)
{
    QDir().mkpath(AppPaths::support());
    QFile file(AppPaths::registryURL());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(json);
}

// A file that cannot be opened reads as a null array, which compares equal to the null json of the
// "absent" row.
QByteArray readRegistry()
{
    QFile file(AppPaths::registryURL());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds one registry entry. Display name and author come from the id: "a/b" gives "b" and "a",
// and an id without a slash gives the same text for both.
QByteArray entry(const QString &id, const QString &fileName, const QString &sizeJson = QStringLiteral("1000"))
{
    // %5 has no quotes around it, so sizeJson goes in as raw JSON and a row can pass a string or a
    // fraction. The .25 in the date has an exact binary form and survives a round trip unchanged.
    return QStringLiteral(R"({"id":"%1","displayName":"%2","author":"%3","fileName":"%4","fileSize":%5,"quant":"Q4_K_M","installedAt":786000000.25})")
        .arg(id, id.section(QLatin1Char('/'), -1), id.section(QLatin1Char('/'), 0, 0), fileName, sizeJson)
        .toUtf8();
}

QByteArray array(std::initializer_list<QByteArray> entries)
{
    QByteArrayList list(entries);
    return "[" + list.join(',') + "]";
}

// A model that no registry mentions, used to call the store or the path helpers directly. Its
// quantisation is left empty.
LocalModel model(const QString &id, const QString &fileName = QStringLiteral("m.gguf"))
{
    return LocalModel{id, id.section(QLatin1Char('/'), -1), id.section(QLatin1Char('/'), 0, 0), fileName, 1000,
                      QString(), ReferenceDate::fromSeconds(786000000.25)};
}

// Creates the parent folders as needed and puts one byte in the file, enough for tests that look
// at whether a file exists and not at what it holds.
void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
}

} // namespace

class TestModelStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() before every test function and every data row, so a registry or an
    // ".unreadable" copy from one row cannot reach the next.
    void init() { TestSupport::clearSupportDirectory(); }

    void loadsAWellFormedRegistry()
    {
        // "\/" is how some writers escape "/"; both forms must read the same.
        writeRegistry(R"([{"id":"Qwen\/Qwen2.5-0.5B-Instruct-GGUF","displayName":"Qwen2.5-0.5B-Instruct-GGUF",)"
                      R"("author":"Qwen","fileName":"qwen2.5-0.5b-instruct-q4_k_m.gguf","fileSize":491400032,)"
                      R"("quant":"Q4_K_M","installedAt":786000000.5,"unknown":true}])");
        // The constructor reads the registry. The extra "unknown" key in the entry must not get it
        // rejected.
        ModelStore store;
        QCOMPARE(store.installed().size(), 1);
        const LocalModel &m = store.installed().first();
        QCOMPARE(m.id, QStringLiteral("Qwen/Qwen2.5-0.5B-Instruct-GGUF"));
        QCOMPARE(m.fileSize, qint64(491400032));
        QCOMPARE(m.installedAt, ReferenceDate::fromSeconds(786000000.5));
        // Sizes are shown in decimal units: 491 400 032 bytes give 491 Mo, where units of 1024 x
        // 1024 would give about 468.
        QCOMPARE(m.sizeLabel(), QStringLiteral("491 Mo"));
        QCOMPARE(m.friendlyName(), QStringLiteral("Qwen2.5-0.5B"));
        // The folder name is the id with its "/" turned into "__", so each repository has a single
        // folder directly under the models folder.
        QCOMPARE(m.directory(), AppPaths::modelsDir() + QStringLiteral("/Qwen__Qwen2.5-0.5B-Instruct-GGUF"));
        QCOMPARE(m.fileURL(), m.directory() + QStringLiteral("/qwen2.5-0.5b-instruct-q4_k_m.gguf"));
        QVERIFY(store.installedModel(m.id).has_value());
        QVERIFY(store.isInstalled(m.id));
        // Ids are compared with their case, so the lower-case spelling of an installed model is
        // not installed.
        QVERIFY(!store.isInstalled(QStringLiteral("qwen/qwen2.5-0.5b-instruct-gguf")));
        QVERIFY(store.downloading().isEmpty() && store.activeInstalls().isEmpty() && store.downloadError().isEmpty());
    }

    // Every entry that decodes is kept; the file is set aside first (never over an earlier
    // copy) and rewritten with what was kept, and the library is told once.
    void registryKeepsWhatDecodes_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<QString>("notice");
        const QByteArray good = entry(QStringLiteral("a/b"), QStringLiteral("b.gguf"));
        const QByteArray other = entry(QStringLiteral("e/f"), QStringLiteral("f.gguf"));
        // The notice has two openings: one counts the bad entries when something could be kept,
        // the other speaks of the whole registry when nothing could. Both end with this sentence.
        const QString aside = QStringLiteral(" Le fichier d'origine est conservé sous le nom models.json.unreadable.");
        const QString one = QStringLiteral("Le registre des modèles était en partie illisible : 1 entrée n'a pas pu être lue.") + aside;
        const QString whole = QStringLiteral("Le registre des modèles était illisible.") + aside;
        // A null array tells the test to write no file at all. A missing registry is an ordinary
        // empty library and brings no notice.
        QTest::newRow("absent") << QByteArray() << QStringList() << QString();
        QTest::newRow("well formed") << array({good, other}) << QStringList{"a/b", "e/f"} << QString();
        // 40 bytes end inside the first entry, so the document as a whole does not parse and there
        // is nothing to pick from.
        QTest::newRow("truncated") << array({good}).left(40) << QStringList() << whole;
        QTest::newRow("object, not array") << good << QStringList() << whole;
        // The bad entry sits between two good ones, which shows that reading goes on after it and
        // that the order is kept.
        QTest::newRow("fileSize as string") << array({good, entry(QStringLiteral("c/d"), QStringLiteral("d.gguf"), QStringLiteral("\"12\"")), other})
                                            << QStringList{"a/b", "e/f"} << one;
        // The only entry is bad, so nothing is kept and the notice is the one for a wholly
        // unreadable registry, although the JSON itself parses.
        QTest::newRow("fileSize with fraction") << array({entry(QStringLiteral("c/d"), QStringLiteral("d.gguf"), QStringLiteral("1.5"))}) << QStringList() << whole;
        // The second entry has every key but installedAt. It is dropped, not filled in with a
        // default date.
        QTest::newRow("missing key") << QByteArray("[" + good + R"(,{"id":"a/b","displayName":"b","author":"a","fileName":"c.gguf","fileSize":1,"quant":""}])")
                                     << QStringList{"a/b"} << one;
        QTest::newRow("null value") << QByteArray(R"([{"id":"a/b","displayName":null,"author":"a","fileName":"b.gguf","fileSize":1,"quant":"","installedAt":0}])")
                                    << QStringList() << whole;
        QTest::newRow("element not an object") << QByteArray("[" + good + ",42]") << QStringList{"a/b"} << one;
        // Here the values have the right types but would lead outside the model's folder: ".." as
        // an id and an absolute path as a file name. Such entries count as unreadable, and two of
        // them put the notice in the plural.
        QTest::newRow("two bad entries") << array({entry(QStringLiteral(".."), QStringLiteral("x.gguf")), good, entry(QStringLiteral("a/b"), QStringLiteral("/etc/passwd"))})
                                         << QStringList{"a/b"}
                                         << QStringLiteral("Le registre des modèles était en partie illisible : 2 entrées n'ont pas pu être lues.") + aside;
        QTest::newRow("file name climbing out") << array({entry(QStringLiteral("a/b"), QStringLiteral("../../x.gguf"))}) << QStringList() << whole;
        QTest::newRow("empty id") << array({entry(QString(), QStringLiteral("x.gguf")), good}) << QStringList{"a/b"} << one;
        // Four backslashes in the C++ literal make two in the JSON, which decode to the single one
        // in the id a\b.
        QTest::newRow("id with backslash") << array({entry(QStringLiteral("a\\\\b"), QStringLiteral("x.gguf")), good}) << QStringList{"a/b"} << one;
        QTest::newRow("id with home") << array({good, entry(QStringLiteral("~/b"), QStringLiteral("x.gguf"))}) << QStringList{"a/b"} << one;
    }

    void registryKeepsWhatDecodes()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, kept);
        QFETCH(QString, notice);
        // isNull() and not isEmpty(): a null array means no file, whereas an empty one would still
        // be written.
        if (!json.isNull())
            writeRegistry(json);
        ModelStore store;
        QStringList ids;
        for (const LocalModel &m : store.installed())
            ids << m.id;
        QCOMPARE(ids, kept);
        QCOMPARE(store.registryNotice(), notice);
        const QString aside = AppPaths::registryURL() + QStringLiteral(".unreadable");
        // No notice goes with no copy and a registry that is byte for byte the same. With a
        // notice, the copy holds the original bytes and the rewritten registry loads back to
        // exactly what the store kept.
        if (notice.isEmpty()) {
            QVERIFY(!QFile::exists(aside));
            QCOMPARE(readRegistry(), json); // a sound file is not rewritten
        } else {
            QFile copy(aside);
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), json);
            QCOMPARE(ModelStore::load(AppPaths::registryURL()), store.installed());
        }
    }

    void anEarlierCopySetAsideIsNeverOverwritten()
    {
        const QString first = AppPaths::registryURL() + QStringLiteral(".unreadable");
        writeRegistry("earlier");
        // Plays the part of an earlier start: the name the store would pick first is already taken
        // when it has to set aside "[42]".
        QVERIFY(QFile::rename(AppPaths::registryURL(), first));
        writeRegistry("[42]");
        ModelStore store;
        // The notice names the file really used, here with "-2" added, so the user can find the
        // right copy.
        QVERIFY(store.registryNotice().endsWith(QStringLiteral("sous le nom models.json.unreadable-2.")));
        QFile earlier(first), second(first + QStringLiteral("-2"));
        QVERIFY(earlier.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly));
        QCOMPARE(earlier.readAll(), QByteArray("earlier"));
        QCOMPARE(second.readAll(), QByteArray("[42]"));
        // Nothing was kept from "[42]", so the registry is rewritten as an empty array and the
        // next start finds it well formed.
        QCOMPARE(readRegistry(), QByteArray("[]"));

        // The spy is attached after the constructor, so the one signal it counts comes from
        // clearing the notice.
        QSignalSpy cleared(&store, &ModelStore::registryNoticeChanged);
        store.clearRegistryNotice();
        QVERIFY(store.registryNotice().isEmpty());
        QCOMPARE(cleared.size(), 1);
    }

    void startUpSweepsInterruptedDownloadsOnly()
    {
        // Creates the application's folders, so that the store finds them as it would on a normal
        // start.
        AppPaths::ensure();
        const QString models = AppPaths::modelsDir(), engine = AppPaths::engineDir();
        touch(models + QStringLiteral("/a__b/.nimbrel-download-1"));
        touch(engine + QStringLiteral("/.nimbrel-download-2"));
        touch(models + QStringLiteral("/a__b/b.gguf"));
        // It has the same prefix but lies directly in the support folder, which the sweep does not
        // cover; the file must survive.
        touch(AppPaths::support() + QStringLiteral("/.nimbrel-download-3"));
        ModelStore store;
        QVERIFY(!QFile::exists(models + QStringLiteral("/a__b/.nimbrel-download-1")));
        QVERIFY(!QFile::exists(engine + QStringLiteral("/.nimbrel-download-2")));
        QVERIFY(QFile::exists(models + QStringLiteral("/a__b/b.gguf")));
        QVERIFY(QFile::exists(AppPaths::support() + QStringLiteral("/.nimbrel-download-3")));
    }

    // "a/b__c" and "a__b/c" share the folder a__b__c: removing one never takes the other's files.
    void removeKeepsAFolderAnotherRepositoryUses()
    {
        writeRegistry(array({entry(QStringLiteral("a/b__c"), QStringLiteral("one.gguf")),
                             entry(QStringLiteral("a__b/c"), QStringLiteral("two.gguf"))}));
        ModelStore store;
        // Copies, not references: remove() changes the installed list, and both models are still
        // needed afterwards.
        const LocalModel first = store.installed().at(0), second = store.installed().at(1);
        QCOMPARE(first.directory(), second.directory());
        touch(first.fileURL());
        touch(second.fileURL());
        // Only the first model's own file may go, because the second entry still resolves to the
        // same folder. Once that entry is removed too, the folder goes with it.
        store.remove(first);
        QVERIFY(!QFile::exists(first.fileURL()));
        QVERIFY(second.existsOnDisk());
        QCOMPARE(store.installed(), LocalModelList{second});
        store.remove(second);
        QVERIFY(!QFileInfo::exists(second.directory()));
    }

    void duplicatesAreDroppedFirstWins()
    {
        QByteArray first = entry(QStringLiteral("a/b"), QStringLiteral("q4.gguf"));
        QByteArray second = entry(QStringLiteral("a/b"), QStringLiteral("q8.gguf"));
        // Entries are duplicates when both id and file name match. This one repeats the first with
        // a size of 7, so finding 1000 below proves that the earlier entry was kept; q8.gguf
        // shares the id alone and stays.
        QByteArray again = entry(QStringLiteral("a/b"), QStringLiteral("q4.gguf"), QStringLiteral("7"));
        writeRegistry(array({first, second, again, entry(QStringLiteral("c/d"), QStringLiteral("d.gguf"))}));
        ModelStore store;
        QCOMPARE(store.installed().size(), 3);
        QCOMPARE(store.installed().at(0).fileName, QStringLiteral("q4.gguf"));
        QCOMPARE(store.installed().at(0).fileSize, qint64(1000));
        QCOMPARE(store.installed().at(1).fileName, QStringLiteral("q8.gguf"));
        QCOMPARE(store.installed().at(2).id, QStringLiteral("c/d"));
    }

    void savesCompactAndReadsBack()
    {
        // The first file name has a subfolder in it, which is allowed as long as it does not climb
        // out of the model's folder.
        writeRegistry(array({entry(QStringLiteral("a/b"), QStringLiteral("sub/b.gguf")), entry(QStringLiteral("c/d"), QStringLiteral("d.gguf"))}));
        LocalModelList before;
        {
            ModelStore store;
            before = store.installed();
            // Called explicitly, because loading a sound registry does not write it back. The
            // store then goes out of scope, and what follows reads from the disk alone.
            store.save();
        }
        const QByteArray written = readRegistry();
        QVERIFY(!written.contains('\n'));
        QCOMPARE(ModelStore::load(AppPaths::registryURL()), before);
    }

    void removeDeletesEveryQuantisationAndTheDirectory()
    {
        writeRegistry(array({entry(QStringLiteral("a/b"), QStringLiteral("q4.gguf")),
                             entry(QStringLiteral("c/d"), QStringLiteral("d.gguf")),
                             entry(QStringLiteral("a/b"), QStringLiteral("q8.gguf"))}));
        ModelStore store;
        // A copy of the third entry. Passing it to remove() must also take the q4 entry, since
        // removal goes by id.
        const LocalModel q8 = store.installed().at(2);
        touch(q8.fileURL());
        // Listed in no entry, so it can disappear only if the folder is removed as a whole.
        touch(q8.directory() + QStringLiteral("/vision.mmproj"));
        touch(store.installed().at(1).fileURL());
        QSignalSpy changed(&store, &ModelStore::installedChanged);

        store.remove(q8);

        // Two entries left the list, but the change is announced once.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(store.installed().size(), 1);
        QCOMPARE(store.installed().first().id, QStringLiteral("c/d"));
        QVERIFY(!QFileInfo::exists(q8.directory()));
        QVERIFY(store.installed().first().existsOnDisk());
        QCOMPARE(ModelStore::load(AppPaths::registryURL()), store.installed());
    }

    // One of two installed quantisations goes; the other, the split model's other parts and
    // the projector they share stay, and so does the folder until the last entry goes.
    void removeFileTakesOneQuantisation()
    {
        // The entry names the first part of a split model. The second part appears in no entry and
        // has to be found from the first one's name.
        const QString split = QStringLiteral("big-Q8_0-00001-of-00002.gguf");
        writeRegistry(array({entry(QStringLiteral("a/b"), QStringLiteral("q4.gguf")), entry(QStringLiteral("a/b"), split),
                             entry(QStringLiteral("c/d"), QStringLiteral("d.gguf"))}));
        ModelStore store;
        const LocalModel q4 = store.installed().at(0), q8 = store.installed().at(1);
        const QString secondPart = q8.directory() + QStringLiteral("/big-Q8_0-00002-of-00002.gguf");
        const QString projector = q8.directory() + QStringLiteral("/mmproj-F16.gguf");
        // Every file must exist beforehand, or the checks that some are gone would pass without
        // anything having been deleted.
        for (const QString &path : {q4.fileURL(), q8.fileURL(), secondPart, projector, store.installed().at(2).fileURL()})
            touch(path);
        QVERIFY(store.isInstalled(QStringLiteral("a/b"), split));
        QSignalSpy changed(&store, &ModelStore::installedChanged);

        store.removeFile(q8);
        QCOMPARE(changed.size(), 1);
        QVERIFY(!QFile::exists(q8.fileURL()));
        // Both parts of the split model go together, while the projector in the same folder stays
        // because q4 is still installed.
        QVERIFY(!QFile::exists(secondPart));
        QVERIFY(q4.existsOnDisk());
        QVERIFY(QFile::exists(projector));
        QVERIFY(!store.isInstalled(QStringLiteral("a/b"), split));
        QCOMPARE(store.installedFiles(QStringLiteral("a/b")), LocalModelList{q4});
        QCOMPARE(ModelStore::load(AppPaths::registryURL()), store.installed());

        store.removeFile(q8); // gone already: nothing happens
        // The count is still 1, so a second removal of the same file changes nothing and announces
        // nothing.
        QCOMPARE(changed.size(), 1);
        // With the last a/b entry gone the folder is deleted too, and the projector in it.
        store.removeFile(q4);
        QVERIFY(!QFileInfo::exists(q4.directory()));
        QCOMPARE(store.installed().size(), 1);
        QCOMPARE(store.installed().first().id, QStringLiteral("c/d"));
    }

    void removeOfAMissingDirectoryStillUnregisters()
    {
        writeRegistry(array({entry(QStringLiteral("a/b"), QStringLiteral("q4.gguf"))}));
        ModelStore store;
        // No model folder was ever created here. Its absence must not stop the entry from being
        // dropped, and the registry is saved as an empty array, not deleted.
        store.remove(store.installed().first());
        QVERIFY(store.installed().isEmpty());
        QCOMPARE(readRegistry(), QByteArray("[]"));
    }

    void removeNeverDeletesOutsideModels()
    {
        // A directory beside Models/ that a model named ".." would have pointed at, and
        // one reached through a symbolic link planted in Models/.
        const QString victim = AppPaths::support() + QStringLiteral("/keep/me.txt");
        // Stands for a user's own file: it is inside the support folder but outside the models
        // folder.
        touch(victim);
        AppPaths::ensure();
        // "evil/link" maps to the folder name evil__link, so removing that id leads straight to
        // the link. Following it would delete the keep folder.
        QVERIFY(QFile::link(QFileInfo(victim).path(), AppPaths::modelsDir() + QStringLiteral("/evil__link")));

        ModelStore store;
        // Joined to the models folder, ".." would be the support folder itself, which holds the
        // registry.
        store.remove(model(QStringLiteral("..")));
        store.remove(model(QStringLiteral("../keep")));
        store.remove(model(QStringLiteral("evil/link")));
        // An empty id gives an empty folder name, so the path would be the models folder with
        // every model in it.
        store.remove(model(QString()));

        QVERIFY(QFileInfo::exists(victim));
        QVERIFY(QFileInfo(AppPaths::modelsDir()).isDir());
        QVERIFY(QFileInfo::exists(AppPaths::registryURL()));
    }

    void directoryNames_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::newRow("owner/name") << "Qwen/Qwen2.5-0.5B-Instruct-GGUF" << "Qwen__Qwen2.5-0.5B-Instruct-GGUF";
        QTest::newRow("no slash") << "standalone" << "standalone";
        // Each slash is replaced, not just the first, so an id with more segments still makes a
        // single folder level.
        QTest::newRow("three segments") << "a/b/c" << "a__b__c";
    }

    void directoryNames()
    {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QCOMPARE(LocalModel::directoryName(id), name);
        QCOMPARE(model(id).directory(), AppPaths::modelsDir() + QLatin1Char('/') + name);
    }

    void derivedLabels_data()
    {
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("quant");
        QTest::addColumn<QString>("friendly");
        QTest::addColumn<QString>("quantLabel");
        QTest::newRow("instruct gguf") << "Qwen2.5-0.5B-Instruct-GGUF" << "Q4_K_M" << "Qwen2.5-0.5B" << "Q4_K_M";
        // "-instruct" is removed in lower case too, and an empty quantisation is shown as "gguf".
        QTest::newRow("lower-case instruct") << "Llama-3.2-1B-instruct-GGUF" << "" << "Llama-3.2-1B" << "gguf";
        // "-GGUF" is matched in capitals only, so this name keeps its ending.
        QTest::newRow("case-sensitive") << "phi-3-mini-gguf" << "Q8_0" << "phi-3-mini-gguf" << "Q8_0";
        // The suffix is removed wherever it occurs, so "A-GGUF-B-GGUF" becomes "A-B" and not
        // "A-GGUF-B".
        QTest::newRow("every occurrence") << "A-GGUF-B-GGUF" << "" << "A-B" << "gguf";
    }

    void derivedLabels()
    {
        QFETCH(QString, displayName);
        QFETCH(QString, quant);
        LocalModel m = model(QStringLiteral("o/") + displayName);
        m.displayName = displayName;
        m.quant = quant;
        QTEST(m.friendlyName(), "friendly");
        QTEST(m.quantLabel(), "quantLabel");
    }

    void failedSaveKeepsThePreviousFile()
    {
        const QByteArray original = array({entry(QStringLiteral("a/b"), QStringLiteral("q4.gguf")), entry(QStringLiteral("c/d"), QStringLiteral("d.gguf"))});
        writeRegistry(original);
        // Loaded while the folder is still writable, so the failure to come belongs to the save
        // alone.
        ModelStore store;
        // Without write permission on the folder, no file can be created or renamed in it. The
        // registry file keeps its own permissions, so the save has to depend on the folder for
        // this to make it fail.
        QFile::setPermissions(AppPaths::support(), QFile::ReadOwner | QFile::ExeOwner);
        // A superuser can write in spite of the mode, so the save would succeed and there would be
        // nothing to test.
        if (QFileInfo(AppPaths::support()).isWritable())
            QSKIP("running with rights that ignore directory permissions");
        store.remove(store.installed().first());
        // Restored before the comparisons, because a failing QCOMPARE returns at once and would
        // leave the folder locked for the tests after it.
        QFile::setPermissions(AppPaths::support(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The entry is still in memory as well: when the save fails, the list and the file must go
        // on agreeing.
        QCOMPARE(store.installed().size(), 1);
        QCOMPARE(readRegistry(), original);
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestModelStore)
#include "tst_modelstore.moc"
