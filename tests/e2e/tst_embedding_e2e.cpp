// The real llama-server (NIMBREL_LLAMA_SERVER, exported by `./nimbrel test`) in embedding mode,
// found as the application finds it and run with EmbeddingEngine's command line on the tiny
// deterministic model: vectors of the model's width for every text, and no process left after stop.
#include "TestMain.h"
#include "TinyEngine.h"

#include "documents/EmbeddingEngine.h"
#include "engine/EngineManager.h"

#include <QFileInfo>

#include <csignal>

class EmbeddingE2ETest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void realServerEmbedsAndStops()
    {
        const QString executable = qEnvironmentVariable("NIMBREL_LLAMA_SERVER");
        if (executable.isEmpty())
            QSKIP("NIMBREL_LLAMA_SERVER is not set: run `./nimbrel test`, which builds the real llama-server and "
                  "exports its path, to run the end-to-end embedding test");
        QVERIFY2(QFileInfo(executable).isExecutable(), qPrintable(executable + QStringLiteral(" is not an executable file")));
        TinyEngine tiny(executable);
        QVERIFY(tiny.ready);
        EngineManager chatEngine(tiny.config);

        EmbeddingEngine::Options options;
        options.batch = 3;
        EmbeddingEngine engine([&chatEngine] { return chatEngine.engineExe(); }, options);
        engine.setModel(tiny.model);
        const QStringList texts{QStringLiteral("Le pare-feu filtre les paquets."), QStringLiteral("Bonjour"),
                                QStringLiteral("Une phrase un peu plus longue, avec des accents : été, où, çà."),
                                QStringLiteral("Quatrième texte, second lot.")};
        const std::optional<QList<QList<float>>> vectors = QCoro::waitFor(engine.embed(texts));
        QVERIFY2(vectors, "the embedding server gave no vectors");
        QCOMPARE(vectors->size(), texts.size());
        for (const QList<float> &vector : *vectors) {
            QCOMPARE(vector.size(), 128); // the tiny model's width
            double norm = 0;
            for (float value : vector)
                norm += double(value) * value;
            QVERIFY(std::abs(norm - 1) < 1e-3);
        }
        const std::optional<qint64> pid = engine.processId();
        QVERIFY(pid);
        QVERIFY(::kill(pid_t(*pid), 0) == 0);
        engine.stop();
        QVERIFY(!engine.processId());
        QVERIFY(QTest::qWaitFor([&] { return ::kill(pid_t(*pid), 0) != 0; }, 5000));
    }
};

NIMBREL_TEST_GUILESS_MAIN(EmbeddingE2ETest)
#include "tst_embedding_e2e.moc"
