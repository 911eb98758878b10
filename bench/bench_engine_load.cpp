// Loading the tiny model on the real llama-server: time from EngineManager::load() to the
// running state, against the same server started by hand with the same command line and
// polled by curl every 10 ms, alternating in the same run. Prints the medians and the
// overhead. Goal: overhead <= +50 ms. Skipped, with a message, when NIMBREL_LLAMA_SERVER
// does not name the engine.
#include "BenchSupport.h"
#include "TinyGguf.h"

#include "core/AppPaths.h"
#include "engine/EngineManager.h"
#include "engine/ServerContract.h"
#include "engine/SystemInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int rounds = 7;
constexpr double goalMs = 50.0;
constexpr int curlPauseMs = 10;

QCoro::Task<double> timeLoad(EngineManager *engine, LocalModel model)
{
    QElapsedTimer clock;
    clock.start();
    QCoro::Task<bool> loading = engine->load(model);
    const bool loaded = co_await std::move(loading);
    co_return loaded ? clock.nsecsElapsed() / 1e6 : -1.0;
}

// The server started by hand: the same executable, working directory and arguments, polled
// with `curl` every 10 ms until /health answers 200. -1 when it never does within a minute.
double timeByHand(const QString &exe, const QString &modelPath, int threads)
{
    const int port = Bench::freePort();
    QProcess server;
    server.setWorkingDirectory(QFileInfo(exe).absolutePath());
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    const QString health = ServerContract::baseURL(port) + QStringLiteral("/health");
    QElapsedTimer clock;
    clock.start();
    server.start(exe, ServerContract::servingArguments(modelPath, port, threads, false));
    double elapsed = -1.0;
    while (server.state() != QProcess::NotRunning && clock.elapsed() < 60000) {
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                            QStringLiteral("-w"), QStringLiteral("%{http_code}"), health});
        curl.waitForFinished();
        if (curl.readAllStandardOutput() == "200") {
            elapsed = clock.nsecsElapsed() / 1e6;
            break;
        }
        QThread::msleep(curlPauseMs);
    }
    server.terminate();
    if (!server.waitForFinished(5000)) {
        server.kill();
        server.waitForFinished();
    }
    return elapsed;
}

} // namespace

int main(int argc, char *argv[])
{
    const QString exe = qEnvironmentVariable("NIMBREL_LLAMA_SERVER");
    if (exe.isEmpty() || !QFileInfo(exe).isExecutable()) {
        std::printf("bench_engine_load: ignoré, NIMBREL_LLAMA_SERVER ne désigne pas un llama-server "
                    "(./nimbrel bench le compile et le fournit)\n");
        return 0;
    }
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    QCoreApplication app(argc, argv);

    // The engine carried beside the application, as a package would ship it.
    QTemporaryDir appDir;
    QDir(appDir.path()).mkpath(QStringLiteral("Engine"));
    QFile::link(exe, appDir.filePath(QStringLiteral("Engine/llama-server")));
    EngineConfig config = EngineConfig::defaults();
    config.applicationDir = appDir.path();

    LocalModel model{QStringLiteral("bench/Tiny-GGUF"), QStringLiteral("Tiny-GGUF"), QStringLiteral("bench"),
                     QStringLiteral("tiny.gguf"), 0, QStringLiteral("F32"), QDateTime::currentDateTimeUtc()};
    QDir().mkpath(model.directory());
    if (!TinyGguf::write(model.fileURL())) {
        std::printf("bench_engine_load: impossible d'écrire le modèle\n");
        return 1;
    }
    const int threads = SystemInfo::serverThreadCount(SystemInfo::physicalCores(), SystemInfo::activeProcessors());

    EngineManager engine(config);
    // Warm-up: the device listing runs once per manager, and the first start fills caches.
    if (QCoro::waitFor(timeLoad(&engine, model)) < 0) {
        std::printf("bench_engine_load: le moteur n'a pas chargé le modèle (%s)\n", qPrintable(engine.state().debugDescription()));
        return 1;
    }
    engine.stop();
    timeByHand(exe, model.fileURL(), threads);

    std::vector<double> managed;
    std::vector<double> byHand;
    for (int round = 0; round < rounds; ++round) {
        const double viaManager = QCoro::waitFor(timeLoad(&engine, model));
        engine.stop();
        const double viaCurl = timeByHand(exe, model.fileURL(), threads);
        if (viaManager < 0 || viaCurl < 0) {
            std::printf("bench_engine_load: échec au tour %d\n", round + 1);
            return 1;
        }
        managed.push_back(viaManager);
        byHand.push_back(viaCurl);
        std::printf("  tour %d : EngineManager %.0f ms, llama-server + curl %.0f ms\n", round + 1, viaManager, viaCurl);
    }
    const double overhead = Bench::median(managed) - Bench::median(byHand);
    std::printf("load() -> running : médiane %.0f ms (min %.0f, max %.0f)\n", Bench::median(managed),
                *std::min_element(managed.begin(), managed.end()), *std::max_element(managed.begin(), managed.end()));
    std::printf("à la main (curl / 10 ms) : médiane %.0f ms (min %.0f, max %.0f)\n", Bench::median(byHand),
                *std::min_element(byHand.begin(), byHand.end()), *std::max_element(byHand.begin(), byHand.end()));
    std::printf("surcoût : %+.0f ms (objectif <= +%.0f ms) %s\n", overhead, goalMs, overhead <= goalMs ? "OK" : "DÉPASSÉ");
    return 0;
}
