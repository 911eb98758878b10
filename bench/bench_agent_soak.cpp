// An agent loops 300 times against the stand-in server, each answer asking for one shell
// command that prints 20 000 characters. Prints the resident memory at iterations 50 and
// 300 and the size of the execution log. Goal: less than 10 % growth from 50 to 300, and a
// log that stays bounded.
#include "BenchSupport.h"
#include "FakeEngine.h"
#include "TestMain.h"

#include "agents/AgentRunner.h"
#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "engine/EngineManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int iterations = 300;
// Growth is measured from here, so what is allocated during the first 49 iterations stays out of
// the comparison.
constexpr int firstMark = 50;

// Counts only the entries' text, at two bytes per UTF-16 unit: 20 000 characters make 40 000
// bytes.
qint64 logBytes(const AgentRun &run)
{
    qint64 bytes = 0;
    for (const AgentRunEntry &entry : run.entries)
        bytes += entry.text.size() * qint64(sizeof(QChar));
    return bytes;
}

} // namespace

int main(int argc, char *argv[])
{
    TestSupport::isolateDataHome();
    QCoreApplication app(argc, argv);

    FakeEngine fake;
    // The C++ escape leaves \0 for tr, which turns each zero byte into an x: 20 000 characters
    // with no line break.
    fake.set("FAKE_LLAMA_REPLY", "Étape suivante.\nACTION: head -c 20000 /dev/zero | tr '\\0' x");
    const QString modelID = QStringLiteral("tiny/Soak-GGUF");
    QDir().mkpath(AppPaths::support());
    QFile registry(AppPaths::registryURL());
    if (!registry.open(QIODevice::WriteOnly))
        return 1;
    registry.write(QJsonDocument(QJsonArray{FakeEngine::makeModel(modelID).toJson()}).toJson());
    registry.close();

    ModelStore models;
    EngineManager engine(fake.config());
    AgentRunnerConfig config;
    config.actionOptions.shell = QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c")};
    // One more than the 300 commands asked for, so that the iteration limit ends the run and not
    // this budget.
    config.actionBudget = iterations + 1;
    AgentRunner runner(config);

    const Agent agent{.name = "Endurance", .mission = "Boucle.", .modelID = modelID, .loopForever = true,
                      .endConditions = {AgentEndCondition::maxIterations(iterations)}, .allowsShell = true};

    qint64 atFirstMark = 0;
    qint64 atEnd = 0;
    QElapsedTimer clock;
    clock.start();
    // Connected before start(), so changes signalled during that call are seen too.
    QObject::connect(&runner, &AgentRunner::activeRunChanged, &app, [&] {
        const OptionalAgentRun &run = runner.activeRun();
        if (!run)
            return;
        // Zero means not sampled yet; >= still takes the sample if no signal arrives at exactly
        // 50.
        if (run->iteration >= firstMark && atFirstMark == 0)
            atFirstMark = Bench::residentBytes();
        if (!run->status.isActive() && atEnd == 0) {
            atEnd = Bench::residentBytes();
            // Posted to the event loop because quit() has no effect before exec() runs, should the
            // run end inside start().
            QTimer::singleShot(0, &app, &QCoreApplication::quit);
        }
    });
    // Upper bound on the wait: a run cut short of 300 iterations then makes the program return 1.
    QTimer::singleShot(std::chrono::minutes(20), &app, &QCoreApplication::quit);
    runner.start(agent, &engine, &models);
    app.exec();

    const OptionalAgentRun &run = runner.activeRun();
    const int done = run ? run->iteration : 0;
    std::printf("bench_agent_soak: %d itérations en %.1f s, statut %s\n", done, clock.elapsed() / 1000.0,
                run && run->status.kind == AgentRunStatus::Kind::Finished ? "terminé" : "inattendu");
    // From 100 MiB to 108 MiB prints +8.0 %; without a first sample the growth prints as 0,
    // avoiding a division by zero.
    std::printf("  mémoire résidente : %.1f Mio à l'itération %d, %.1f Mio à l'itération %d (%+.1f %%)\n",
                Bench::mebibytes(atFirstMark), firstMark, Bench::mebibytes(atEnd), done,
                atFirstMark ? 100.0 * double(atEnd - atFirstMark) / double(atFirstMark) : 0.0);
    std::printf("  journal : %lld lignes, %.1f kio de texte (plafond %d lignes)\n",
                run ? qlonglong(run->entries.size()) : 0LL, run ? logBytes(*run) / 1024.0 : 0.0, config.maxLogEntries);
    // The runner was handed a pointer to the engine, so it is shut down first.
    runner.shutdown();
    engine.stop();
    // Only the iteration count decides the exit code; memory growth and log size are just printed.
    return done == iterations ? 0 : 1;
}
