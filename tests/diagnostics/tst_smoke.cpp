/*
 * Runs SmokeHarness at four levels: finding a model from a typed argument, judging a reply,
 * writing a whole report against a FakeEngine, and starting from environment variables. Most tests
 * are tables whose rows pair an input with the expected French text. The tests that need models
 * install them first and then build a ModelStore, because the support directory is emptied before
 * each row. The report tests also set up the fake before handing its config to an EngineManager.
 */
#include "FakeEngine.h"
#include "TestMain.h"

#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "diagnostics/SmokeHarness.h"
#include "engine/EngineManager.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

// Registers the models (with files on disk) and returns a store that has read them.
std::unique_ptr<ModelStore> storeWith(const QStringList &ids)
{
    FakeEngine::installModels(ids);
    // The store is built only after the files are in place, since no test asks it to read them
    // again.
    return std::make_unique<ModelStore>();
}

QStringList reportLines(const QString &report)
{
    // A report "a\nb\n" splits into "a", "b" and an empty string. The split keeps empty parts, so
    // last() has an element even for an empty report.
    QStringList lines = report.split(QLatin1Char('\n'));
    // Only one trailing empty entry goes; an extra blank line at the end would still change the
    // line count that reports() compares.
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The last two ids differ only in case, and the lowercase one comes second, so a search that stops
// at the first case-insensitive match can't reach it.
const QStringList registry{QStringLiteral("bartowski/Llama-3.2-1B-Instruct-GGUF"),
                           QStringLiteral("Qwen/Qwen2.5-0.5B-Instruct-GGUF"),
                           QStringLiteral("qwen/qwen2.5-0.5b-instruct-gguf")};

} // namespace

class TestSmoke : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() before each data row too, so models installed for one row are gone for
    // the next.
    void init() { TestSupport::clearSupportDirectory(); }

    void findModel_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("id");
        // The entry before it also matches when case is ignored, so the exact comparison has to
        // cover the whole list before partial matches count.
        QTest::newRow("exact id beats earlier partial matches") << "qwen/qwen2.5-0.5b-instruct-gguf" << "qwen/qwen2.5-0.5b-instruct-gguf";
        // Both Qwen ids contain this text once case is ignored; the one listed first wins.
        QTest::newRow("part of an id, any case") << "QWEN2.5" << "Qwen/Qwen2.5-0.5B-Instruct-GGUF";
        QTest::newRow("owner") << "bartowski" << "bartowski/Llama-3.2-1B-Instruct-GGUF";
        QTest::newRow("friendly name") << "llama-3.2-1b" << "bartowski/Llama-3.2-1B-Instruct-GGUF";
        QTest::newRow("no match") << "mistral" << "";
    }

    void findModel()
    {
        QFETCH(QString, argument);
        QFETCH(QString, id);
        const auto store = storeWith(registry);
        const std::optional<LocalModel> found = SmokeHarness::findModel(*store, argument);
        // A missing model becomes a null QString, which Qt compares equal to the empty id of the
        // "no match" row.
        QCOMPARE(found ? found->id : QString(), id);
    }

    void verdicts_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("greeting") << " Bonjour ! Je suis un petit modèle local." << "RÉSULTAT        : OK";
        QTest::newRow("empty") << "" << "ÉCHEC : réponse vide";
        // Three characters long, yet reported as empty rather than truncated: whitespace is
        // discounted before the length is judged.
        QTest::newRow("blank") << " \n\t" << "ÉCHEC : réponse vide";
        QTest::newRow("three characters") << "Bon" << "ÉCHEC : réponse tronquée (bug de streaming)";
        // The limit lies between three and four characters: "Bon" is truncated, "Bonj" passes.
        QTest::newRow("four characters") << "Bonj" << "RÉSULTAT        : OK";
        // Characters outside the basic plane are two UTF-16 units each.
        QTest::newRow("three emoji") << "👋🙂🎉" << "ÉCHEC : réponse tronquée (bug de streaming)";
        // Four characters but five UTF-16 units; the space inside the reply counts.
        QTest::newRow("four characters with emoji") << "👋 ok" << "RÉSULTAT        : OK";
        QTest::newRow("ends with C'est") << "Bonjour à toi, C'est" << "ÉCHEC : réponse tronquée (bug de streaming)";
        // The trailing newline has to be ignored before the ending is compared, and the ending
        // matches in either case.
        QTest::newRow("ends with c'est, then newline") << "Bonjour, c'est\n" << "ÉCHEC : réponse tronquée (bug de streaming)";
    }

    void verdicts()
    {
        QFETCH(QString, reply);
        QTEST(SmokeHarness::verdict(reply), "verdict");
    }

    void reports_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QByteArray>("health");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("expected"); // line prefixes; "*" accepts any line
        const QString model = QStringLiteral("modèle          : Qwen/Qwen2.5-0.5B-Instruct-GGUF — tiny-Q4_K_M.gguf");
        const QString running = QStringLiteral("état            : running(\"Qwen/Qwen2.5-0.5B-Instruct-GGUF\")");
        // An unknown model ends the report after two lines.
        QTest::newRow("no match")
            << "mistral" << QByteArray("ok") << QByteArray("200") << QByteArray("x")
            << QStringList{"Nimbrel — smoke test", "ÉCHEC : modèle introuvable (mistral)"};
        // The load line and the state line are still printed after a failure, then the report
        // stops at six lines without trying a reply.
        QTest::newRow("load fails")
            << "qwen2.5" << QByteArray("never") << QByteArray("200") << QByteArray("x")
            << QStringList{"Nimbrel — smoke test", model, "moteur          : /", "chargement      : ÉCHEC en ",
                           "état            : failed(\"Le modèle n'a pas répondu au chargement.\")",
                           "ÉCHEC : moteur non disponible"};
        // The times are matched up to the decimal point, so 0.42 passes and 1.03 fails: the fake
        // has to answer within a second.
        QTest::newRow("greeting")
            << "Qwen/Qwen2.5-0.5B-Instruct-GGUF" << QByteArray("ok") << QByteArray("200") << QByteArray("Bonjour ! Ravi de vous aider.")
            << QStringList{"Nimbrel — smoke test", model, "moteur          : /", "chargement      : OK en ", running,
                           "calcul          : Processeur : ", "premier fragment: 0.", "durée totale    : 0.", "réponse         : Bonjour ! Ravi de vous aider.",
                           "RÉSULTAT        : OK"};
        // With no fragment received there is no first-fragment time, hence the dash; the total
        // time is still printed.
        QTest::newRow("empty stream")
            << "qwen2.5" << QByteArray("ok") << QByteArray("200") << QByteArray("")
            << QStringList{"*", "*", "*", "*", "*", "*", "premier fragment: —", "durée totale    : ", "réponse         : ",
                           "ÉCHEC : réponse vide"};
        QTest::newRow("truncated")
            << "qwen2.5" << QByteArray("ok") << QByteArray("200") << QByteArray("Bonjour ! C'est")
            << QStringList{"*", "*", "*", "*", "*", "*", "*", "*", "réponse         : Bonjour ! C'est",
                           "ÉCHEC : réponse tronquée (bug de streaming)"};
        // An HTTP error takes the place of the timing, reply and verdict lines, so the report has
        // seven lines.
        QTest::newRow("refused stream")
            << "qwen2.5" << QByteArray("ok") << QByteArray("503") << QByteArray("x")
            << QStringList{"*", "*", "*", "*", "*", "*", "ÉCHEC du flux  : Le modèle a renvoyé une erreur (code 503)."};
    }

    void reports()
    {
        QFETCH(QString, argument);
        QFETCH(QByteArray, health);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, expected);
        FakeEngine fake;
        fake.set("FAKE_LLAMA_HEALTH", health);
        fake.set("FAKE_LLAMA_STATUS", status);
        fake.set("FAKE_LLAMA_REPLY", reply);
        const auto store = storeWith({QStringLiteral("Qwen/Qwen2.5-0.5B-Instruct-GGUF")});
        EngineManager engine(fake.config());

        const QStringList lines = reportLines(QCoro::waitFor(SmokeHarness::run(&engine, store.get(), argument)));
        // Stopped before the checks, because a failing QCOMPARE returns from the function at once.
        engine.stop();

        // Equal sizes are a precondition of the loop, which indexes both lists with the same i.
        QCOMPARE(lines.size(), expected.size());
        for (int i = 0; i < lines.size(); ++i) {
            if (expected.at(i) != QLatin1String("*"))
                QVERIFY2(lines.at(i).startsWith(expected.at(i)), qPrintable(lines.at(i) + " ≠ " + expected.at(i)));
        }
        if (argument == QLatin1String("mistral"))
            QVERIFY(fake.launches().isEmpty()); // nothing loaded, not even the device listing
        if (lines.size() > 3)
            QVERIFY(lines.at(3).endsWith(QLatin1String(" s")));
    }

    void writesTheReportAndQuits()
    {
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("report.txt"));
        QFile stale(out);
        stale.open(QIODevice::WriteOnly);
        // 65 bytes against 62 for the new report in UTF-8, so writing without truncating would
        // leave a tail that the exact comparison below catches.
        stale.write("old report that is longer than the new one, and must go entirely\n");
        stale.close();
        // A model that isn't in the registry keeps the run short: the report ends before any
        // engine is loaded.
        qputenv("NIMBREL_SMOKE_MODEL", "mistral");
        qputenv("NIMBREL_SMOKE_OUT", out.toUtf8());
        const auto store = storeWith(registry);
        EngineManager engine(FakeEngine().config());
        bool quit = false;

        SmokeHarness::startIfRequested(&engine, store.get(), [&quit] { quit = true; });
        // The callback may come later from the event loop, which QTRY_VERIFY keeps running while
        // it waits.
        QTRY_VERIFY(quit);
        // Cleared here because the last check needs the default path, and so that later tests
        // don't inherit the request.
        qunsetenv("NIMBREL_SMOKE_MODEL");
        qunsetenv("NIMBREL_SMOKE_OUT");

        QFile report(out);
        QVERIFY(report.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(report.readAll()),
                 QStringLiteral("Nimbrel — smoke test\nÉCHEC : modèle introuvable (mistral)\n"));
        // Without NIMBREL_SMOKE_OUT the report goes to a fixed name in the temporary directory.
        QCOMPARE(SmokeHarness::reportPath(), QDir::tempPath() + QStringLiteral("/nimbrel-smoke.txt"));
    }

    void doesNothingWithoutAModel()
    {
        qunsetenv("NIMBREL_SMOKE_MODEL");
        EngineManager engine(FakeEngine().config());
        bool quit = false;
        // The null store is allowed only because, with no model requested, nothing may look at it.
        SmokeHarness::startIfRequested(&engine, nullptr, [&quit] { quit = true; });
        // Gives a quit queued on the event loop the time to arrive before checking that there was
        // none.
        QTest::qWait(50);
        QVERIFY(!quit);
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestSmoke)
#include "tst_smoke.moc"
