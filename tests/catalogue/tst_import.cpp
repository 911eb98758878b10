// Taking a GGUF file of the disk into the library: the header check, the names, and
// imports that either register a whole copy or leave nothing behind.
#include "TestMain.h"
#include "TinyGguf.h"

#include "catalogue/GgufFile.h"
#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"

#include <QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>

namespace {

// Builds the first 24 bytes of a GGUF file: four magic bytes, the version in little-endian order,
// then sixteen zero bytes. A smaller size cuts the tail off, so header("GGUF", 3, 8) keeps only
// the magic and the version; a size above 24 adds nothing. The magic must hold at least four
// characters, since four are read from it.
QByteArray header(const char *magic, quint32 version, int size = GgufFile::headerSize)
{
    QByteArray bytes(magic, 4);
    char raw[4];
    qToLittleEndian(version, raw);
    bytes.append(raw, 4);
    bytes.append(QByteArray(16, '\0'));
    return bytes.left(size);
}

// Returns the path even when the file could not be opened. The QFile closes as the function
// returns, so the bytes are on disk before an import opens the path.
QString write(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
    return path;
}

// Every file under Models/, hidden ones included.
QStringList modelsFiles()
{
    QStringList files;
    QDirIterator it(AppPaths::modelsDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    // Paths are made relative to Models/ so that the expected lists do not depend on where the
    // support directory lies. The iterator promises no order, so compare the result with more than
    // one entry only after sorting it.
    while (it.hasNext())
        files << QDir(AppPaths::modelsDir()).relativeFilePath(it.next());
    return files;
}

// Blocks until the import coroutine ends while still running the event loop. The outcome is not
// returned: callers read it from importError() and the list of installed models.
void runImport(ModelStore &store, const QString &path)
{
    QCoro::waitFor(store.importFile(path));
}

} // namespace

// Each test works on a real ModelStore and a source file in its own temporary directory, then
// compares three views of the result: the error text, the store's list and the files under
// Models/.
class TestImport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test and each data row, so a model registered by one row
    // cannot make the next row's import look like a duplicate.
    void cleanup() { TestSupport::clearSupportDirectory(); }

    void headerCheck_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("problem");
        QTest::newRow("version 3") << header("GGUF", 3) << "";
        QTest::newRow("version 2") << header("GGUF", 2) << "";
        QTest::newRow("version 1") << header("GGUF", 1) << "version GGUF 1 non prise en charge";
        QTest::newRow("version from the future") << header("GGUF", 4) << "version GGUF 4 non prise en charge";
        QTest::newRow("other magic") << header("GGML", 3) << "ce n'est pas un fichier GGUF";
        QTest::newRow("text file") << QByteArray("Bonjour, ceci est du texte.") << "ce n'est pas un fichier GGUF";
        QTest::newRow("empty") << QByteArray() << "ce n'est pas un fichier GGUF";
        // Magic and version are both acceptable here, so the length alone decides the verdict. The
        // empty row above is reported as not being GGUF instead, because it lacks even the magic.
        QTest::newRow("cut after the version") << header("GGUF", 3, 8) << "le fichier est tronqué";
    }

    void headerCheck()
    {
        QFETCH(QByteArray, head);
        QFETCH(QString, problem);
        // A header without a problem gives no value; value_or turns that into an empty string,
        // which equals the "" of the two accepted rows.
        QCOMPARE(GgufFile::headerProblem(head).value_or(QString()), problem);
    }

    void names_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("quant");
        QTest::addColumn<bool>("split");
        QTest::newRow("usual") << "qwen2.5-0.5b-instruct-q4_k_m.gguf" << "Q4_K_M" << false;
        QTest::newRow("i-quant") << "Llama-3.2-1B-Instruct-IQ3_XS.gguf" << "IQ3_XS" << false;
        QTest::newRow("dotted") << "phi-3-mini.Q8_0.gguf" << "Q8_0" << false;
        QTest::newRow("half precision") << "gemma-2b-f16.gguf" << "F16" << false;
        // The label is normalised rather than copied from the name: "fp16" comes back as F16, and
        // "fp32" below as F32.
        QTest::newRow("half precision, written fp16") << "gemma-2b-fp16.gguf" << "F16" << false;
        QTest::newRow("brain float") << "gemma-2b-BF16.gguf" << "BF16" << false;
        QTest::newRow("full precision, written fp32") << "gemma-2b.fp32.gguf" << "F32" << false;
        // A name without a known label yields the fallback "gguf", not an empty string.
        QTest::newRow("none") << "mon modèle à moi.gguf" << "gguf" << false;
        // The part number follows the label, so the label has to be found even when it is not the
        // last piece of the name.
        QTest::newRow("split part") << "big-model-Q4_K_M-00001-of-00003.gguf" << "Q4_K_M" << true;
    }

    void names()
    {
        QFETCH(QString, file);
        QFETCH(QString, quant);
        QFETCH(bool, split);
        QCOMPARE(GgufFile::quantFromFileName(file), quant);
        QCOMPARE(GgufFile::isSplitPart(file), split);
    }

    void importRegistersAWholeCopy()
    {
        QTemporaryDir outside;
        const QString source = outside.filePath(QStringLiteral("Mon modèle préféré-Q8_0.gguf"));
        QVERIFY(TinyGguf::write(source));
        ModelStore store;
        QSignalSpy imported(&store, &ModelStore::imported);
        runImport(store, source);
        QCOMPARE(store.importError(), QString());
        // -1.0 is the value the progress returns to once the import is over.
        QCOMPARE(store.importProgress(), -1.0);
        QCOMPARE(imported.size(), 1);
        // The signal's first argument is the id of the new model, which is used here to look the
        // entry up.
        const std::optional<LocalModel> entry = store.installedModel(imported[0][0].toString());
        QVERIFY(entry);
        QCOMPARE(entry->id, QStringLiteral("local/Mon modèle préféré-Q8_0"));
        QCOMPARE(entry->author, QStringLiteral("local"));
        QCOMPARE(entry->quant, QStringLiteral("Q8_0"));
        QCOMPARE(entry->fileSize, QFileInfo(source).size());
        QVERIFY(entry->existsOnDisk());
        // The slash of the id becomes "__" in the folder name. Comparing the whole list also
        // proves that no temporary file, hidden or not, stays beside the copy.
        QCOMPARE(modelsFiles(), QStringList{QStringLiteral("local__Mon modèle préféré-Q8_0/Mon modèle préféré-Q8_0.gguf")});
        QFile copy(entry->fileURL()), original(source);
        QVERIFY(copy.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), original.readAll());
        // It is in models.json for the next start, and a second import of it is refused.
        QCOMPARE(ModelStore::load(AppPaths::registryURL()).size(), 1);
        // The first import has left the source in place, so the same path can be offered again.
        runImport(store, source);
        QVERIFY(store.importError().contains(QStringLiteral("déjà dans la bibliothèque")));
        QCOMPARE(store.installed().size(), 1);
    }

    // The same bytes under another name are not taken twice; other bytes of the same size are.
    void sameFileUnderAnotherNameIsRefused()
    {
        QTemporaryDir outside;
        const QString first = outside.filePath(QStringLiteral("Chain.gguf"));
        QVERIFY(TinyGguf::write(first));
        QFile original(first);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray bytes = original.readAll();
        ModelStore store;
        runImport(store, first);
        QCOMPARE(store.importError(), QString());

        // The name differs from the first one only by its capital letter, and the message must
        // name the model that already holds these bytes.
        runImport(store, write(outside, QStringLiteral("chain.gguf"), bytes));
        QCOMPARE(store.importError(),
                 QStringLiteral("« chain.gguf » est déjà dans la bibliothèque : c'est le fichier de Chain."));
        QCOMPARE(store.installed().size(), 1);
        QCOMPARE(modelsFiles(), QStringList{QStringLiteral("local__Chain/Chain.gguf")});

        QByteArray other = bytes;
        // XOR with a non-zero value always changes the byte, so the size stays equal while the
        // content differs. A duplicate check based on size alone would fail here.
        other[other.size() - 1] = char(other.back() ^ 0x5a);
        runImport(store, write(outside, QStringLiteral("Autre.gguf"), other));
        QCOMPARE(store.importError(), QString());
        QCOMPARE(store.installed().size(), 2);
    }

    void refusedImportsLeaveNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        QTest::newRow("not GGUF") << "notes.gguf" << QByteArray("pas un modèle du tout, juste du texte")
                                  << "« notes.gguf » ne peut pas être importé : ce n'est pas un fichier GGUF.";
        QTest::newRow("truncated") << "cut.gguf" << header("GGUF", 3, 10)
                                   << "« cut.gguf » ne peut pas être importé : le fichier est tronqué.";
        // The header is complete and its version accepted, so the refusal can come only from the
        // file name.
        QTest::newRow("split part") << "m-00002-of-00004.gguf" << header("GGUF", 3)
                                    << "« m-00002-of-00004.gguf » n'est qu'une partie d'un modèle découpé en plusieurs "
                                       "fichiers : Nimbrel importe les modèles d'un seul fichier.";
        // An empty name tells the test to write no file and to import a path that does not exist.
        QTest::newRow("missing") << "" << QByteArray() << "Fichier introuvable : « absent.gguf »." ;
    }

    void refusedImportsLeaveNothing()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        QTemporaryDir outside;
        const QString path = name.isEmpty() ? outside.filePath(QStringLiteral("absent.gguf")) : write(outside, name, bytes);
        ModelStore store;
        runImport(store, path);
        QCOMPARE(store.importError(), message);
        QVERIFY(store.installed().isEmpty());
        QCOMPARE(modelsFiles(), QStringList());
    }

    void linkToADeviceIsRefused()
    {
        QTemporaryDir outside;
        const QString link = outside.filePath(QStringLiteral("zero.gguf"));
        // /dev/zero never reaches an end of file, so an importer that followed the link and copied
        // until the end would never finish.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), link));
        ModelStore store;
        runImport(store, link);
        QCOMPARE(store.importError(), QStringLiteral("« zero.gguf » n'est pas un fichier ordinaire."));
        QCOMPARE(modelsFiles(), QStringList());
    }
};

// The test class is declared in a .cpp file, so the output of moc has to be included after it;
// without that include the Q_OBJECT members would not link.
NIMBREL_TEST_GUILESS_MAIN(TestImport)
#include "tst_import.moc"
