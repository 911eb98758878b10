// A model split over two other computers, here two workers on loopback: reached directly
// ("--rpc" to llama.cpp's rpc-server, as its own documentation sets it up) and through
// Nimbrel's paired link (each worker behind `nimbrel --share`, this process's forwarders in
// front of llama-server). Measured: the load, which uploads every layer to the workers, and
// the generation speed (the server's own timings, median of five). Goals: the link at least
// 0.9× direct in generation tokens/s and at least 0.8× in upload speed (load time direct /
// load time through the link).
//
// Needs the real engine (NIMBREL_LLAMA_SERVER, with rpc-server beside it) and the application
// built with its carried engine (`./nimbrel bench` provides both). NIMBREL_BENCH_THREADS sets
// llama-server's threads, to see how much of the gap is processes waiting for a core.
// NIMBREL_BENCH_PIN=1 keeps the two sides apart as two computers would be: the workers and
// their sharing processes on the last processor, llama-server and this process's forwarders on
// the others (taskset), so the link's extra processes do not take the client's cores.
#include "BenchSupport.h"
#include "TinyGguf.h"

#include "engine/ServerContract.h"
#include "engine/SystemInfo.h"
#include "machines/MachinePool.h"
#include "machines/PairingCode.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <sched.h>
#include <memory>
#include <optional>

namespace {

constexpr int runs = 5;
constexpr int generated = 48;

// Waits while this process's forwarders go on carrying bytes.
void pause(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

bool finish(QProcess &process, int timeoutMs)
{
    if (process.state() == QProcess::NotRunning)
        return true;
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return process.state() == QProcess::NotRunning;
}

QByteArray curl(const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("--max-time"),
                                                      QString::number(timeoutMs / 1000)}
                                              + arguments);
    finish(process, timeoutMs + 5000);
    return process.readAllStandardOutput();
}

bool healthy(int port)
{
    return curl({QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                 ServerContract::baseURL(port) + QStringLiteral("/health")},
                5000)
           == "200";
}

void end(QProcess &process)
{
    process.terminate();
    if (!finish(process, 5000)) {
        process.kill();
        finish(process, 5000);
    }
}

enum class Side { Client, Workers };

// The processors each side may use under NIMBREL_BENCH_PIN: "0" and "1" on two, "0-2" and "3"
// on four; empty when not pinned.
QString processorsOf(Side side)
{
    // Counted once, before this process keeps to the client's side (which it would count).
    static const int count = SystemInfo::activeProcessors();
    if (qEnvironmentVariableIntValue("NIMBREL_BENCH_PIN") != 1 || count < 2)
        return {};
    return side == Side::Workers ? QString::number(count - 1)
                                 : (count == 2 ? QStringLiteral("0") : QStringLiteral("0-%1").arg(count - 2));
}

// `program` with its arguments, under taskset when the sides are pinned.
std::pair<QString, QStringList> pinned(Side side, const QString &program, const QStringList &arguments)
{
    const QString processors = processorsOf(side);
    if (processors.isEmpty())
        return {program, arguments};
    return {QStringLiteral("taskset"), QStringList{QStringLiteral("-c"), processors, program} + arguments};
}

struct Measure
{
    double loadSeconds = 0;
    double generation = 0; // tokens per second
};

// llama-server on the processor with every layer on the workers, as Nimbrel starts it.
std::optional<Measure> measure(const QString &exe, const QString &model, const QStringList &rpc, const QList<int> &layers,
                               const QString &log)
{
    const int port = Bench::freePort();
    QProcess server;
    server.setWorkingDirectory(QFileInfo(exe).absolutePath());
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.setStandardOutputFile(log);
    const int threads = qEnvironmentVariableIntValue("NIMBREL_BENCH_THREADS") > 0
                            ? qEnvironmentVariableIntValue("NIMBREL_BENCH_THREADS")
                            : SystemInfo::serverThreadCount(SystemInfo::physicalCores(), SystemInfo::activeProcessors());
    const auto [program, arguments] = pinned(Side::Client, exe, ServerContract::servingArguments(model, port, threads, false, {}, rpc, layers));
    server.start(program, arguments);
    QElapsedTimer clock;
    clock.start();
    while (server.state() != QProcess::NotRunning && !healthy(port) && clock.elapsed() < 600000)
        pause(50);
    Measure result{clock.elapsed() / 1000.0};
    std::vector<double> generation;
    for (int run = 0; run < runs && server.state() == QProcess::Running; ++run) {
        const QJsonObject body{{QStringLiteral("prompt"), QStringLiteral("mot%1 ").arg(run).repeated(20)},
                               {QStringLiteral("n_predict"), generated},
                               {QStringLiteral("temperature"), 0},
                               {QStringLiteral("ignore_eos"), true},
                               {QStringLiteral("cache_prompt"), false}};
        const QJsonDocument answer = QJsonDocument::fromJson(
            curl({QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"), QStringLiteral("-d"),
                  QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)),
                  ServerContract::baseURL(port) + QStringLiteral("/completion")},
                 600000));
        if (!answer.isObject())
            break;
        generation.push_back(
            answer.object().value(QStringLiteral("timings")).toObject().value(QStringLiteral("predicted_per_second")).toDouble());
    }
    end(server);
    if (int(generation.size()) < runs)
        return std::nullopt;
    result.generation = Bench::median(generation);
    return result;
}

// A process that says it is ready on its output: rpc-server ("Starting RPC server") or
// `nimbrel --share` ("Cette machine est partagée").
std::unique_ptr<QProcess> startListening(const QString &program, const QStringList &arguments, const QByteArray &ready)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    const auto [pinnedProgram, pinnedArguments] = pinned(Side::Workers, program, arguments);
    process->start(pinnedProgram, pinnedArguments);
    QByteArray said;
    QElapsedTimer clock;
    clock.start();
    while (process->state() != QProcess::NotRunning && !said.contains(ready) && clock.elapsed() < 30000) {
        pause(50);
        said += process->readAll();
    }
    if (!said.contains(ready)) {
        std::printf("  %s did not start: %s\n", qPrintable(program), said.right(500).constData());
        return nullptr;
    }
    pause(300); // the listener opens right after the line
    // Read and dropped from now on, so that it never blocks on a full pipe.
    QObject::connect(process.get(), &QProcess::readyRead, process.get(), [p = process.get()] { p->readAll(); });
    return process;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each result as it comes, even when cut short
    // This process carries the link's bytes on the client's side: it keeps to that side's processors.
    if (const QString processors = processorsOf(Side::Client); !processors.isEmpty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        const QStringList range = processors.split(u'-');
        for (int cpu = range.first().toInt(); cpu <= range.last().toInt(); ++cpu)
            CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof(set), &set);
        std::printf("pinned: llama-server and the forwarders on processors %s, the workers on %s\n", qPrintable(processors),
                    qPrintable(processorsOf(Side::Workers)));
    }
    QTemporaryDir dir;
    // The sharing processes keep their settings there, not in the user's data.
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    const QString exe = qEnvironmentVariable("NIMBREL_LLAMA_SERVER");
    const QString rpcServer = QFileInfo(exe).dir().filePath(QStringLiteral("rpc-server"));
    if (exe.isEmpty() || !QFileInfo(rpcServer).isExecutable()) {
        std::printf("bench_rpc_link: NIMBREL_LLAMA_SERVER with rpc-server beside it is needed, nothing to measure\n");
        return 0;
    }
    // Shaped like a 0.5B chat model, Q8_0: about 530 MB to upload.
    const TinyGguf::Shape shape{896, 14, 2, 24, 4864, 151936};
    const QString model = dir.filePath(QStringLiteral("bench.gguf"));
    if (!TinyGguf::writeShaped(model, shape, TinyGguf::Quantisation::Q8_0)) {
        std::printf("the model could not be written\n");
        return 1;
    }
    // Every layer on the workers, half each, the output with the second.
    const QList<int> layers{int(shape.layers) / 2, int(shape.layers) - int(shape.layers) / 2 + 1};
    std::printf("model: %.0f MB, %d layers over two workers on loopback, %d tokens generated, median of %d\n",
                QFileInfo(model).size() / 1e6, int(shape.layers), generated, runs);

    // Directly, each worker with the threads sharing gives it.
    const QString workerThreads =
        QString::number(SystemInfo::serverThreadCount(SystemInfo::physicalCores(), SystemInfo::activeProcessors()));
    std::vector<std::unique_ptr<QProcess>> workers;
    QStringList direct;
    for (int i = 0; i < 2; ++i) {
        const int port = Bench::freePort();
        workers.push_back(startListening(rpcServer,
                                         {QStringLiteral("-H"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                          QString::number(port), QStringLiteral("-t"), workerThreads},
                                         "Starting RPC server"));
        if (!workers.back())
            return 1;
        direct << QStringLiteral("127.0.0.1:%1").arg(port);
    }
    const std::optional<Measure> plain = measure(exe, model, direct, layers, dir.filePath(QStringLiteral("direct.log")));
    if (plain)
        std::printf("  direct: load %6.2f s   generation %6.1f tokens/s\n", plain->loadSeconds, plain->generation);
    for (auto &worker : workers)
        end(*worker);
    workers.clear();

    // Through the paired link: each worker behind `nimbrel --share`, with its own code.
    const QString application = QStringLiteral(NIMBREL_APP);
    MachinePool pool(QStringLiteral("banc"));
    for (int i = 0; i < 2; ++i) {
        const QString code = PairingCode::generate();
        const QString codeFile = dir.filePath(QStringLiteral("code-%1").arg(i));
        QFile file(codeFile);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write(code.toUtf8());
        file.close();
        const QString listen = QStringLiteral("127.0.0.1:%1").arg(Bench::freePort());
        workers.push_back(startListening(application,
                                         {QStringLiteral("--share"), QStringLiteral("--listen"), listen,
                                          QStringLiteral("--code-file"), codeFile},
                                         "Cette machine est partagée"));
        if (!workers.back() || !pool.add(listen, code))
            return 1;
    }
    QStringList linked;
    for (const RpcWorker &worker : QCoro::waitFor(pool.openForLoad()))
        linked << worker.address;
    if (linked.size() != 2) {
        std::printf("  the shared workers did not answer through the link\n");
        return 1;
    }
    const std::optional<Measure> paired = measure(exe, model, linked, layers, dir.filePath(QStringLiteral("link.log")));
    pool.closeForwarders();
    for (auto &worker : workers)
        end(*worker);

    if (!plain || !paired) {
        std::printf("  a load did not answer (direct %s, link %s)\n", plain ? "ok" : "failed", paired ? "ok" : "failed");
        return 1;
    }
    std::printf("  link:   load %6.2f s   generation %6.1f tokens/s\n", paired->loadSeconds, paired->generation);
    const double generation = paired->generation / plain->generation;
    const double upload = plain->loadSeconds / paired->loadSeconds;
    std::printf("  link/direct: generation %.2f× (goal >= 0.9×: %s), upload %.2f× (goal >= 0.8×: %s)\n", generation,
                generation >= 0.9 ? "met" : "NOT met", upload, upload >= 0.8 ? "met" : "NOT met");
    return 0;
}
