// Prompt processing and generation speed of the engines, on a model shaped like a 0.5B-parameter
// chat model (24 layers, 896 wide, 151 936 tokens) with random weights, in Q8_0 and Q4_K_M: the
// server's own timings, median of three, for
//   - the carried engine (NIMBREL_LLAMA_SERVER: the dynamic-backend folder, ggml picking its CPU
//     variant),
//   - a static build of the same sources for this very processor (GGML_NATIVE=ON, the ceiling;
//     NIMBREL_BENCH_NATIVE_SERVER),
//   - the static build at the fixed AVX2 + FMA level that earlier engines used
//     (NIMBREL_BENCH_FIXED_SERVER).
// `./nimbrel bench` prepares all three (tools/build-engine.sh --static native|fixed). Goals: the
// carried engine at least 0.95× the native build on both figures and at least 1.0× the fixed one.
// Also prints the carried folder's size. An engine that is not there is reported and skipped.
#include "BenchSupport.h"
#include "TinyGguf.h"

#include "engine/ServerContract.h"
#include "engine/SystemInfo.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

constexpr int runs = 3;
constexpr int promptWords = 200;
constexpr int generated = 48;

struct Speed
{
    double prompt = 0;     // tokens per second
    double generation = 0; // tokens per second
};

// A blocking request with curl: the benchmark times the server, not a client.
std::optional<QJsonObject> post(int port, const QByteArray &path, const QJsonObject &body, int timeoutMs)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("--max-time"), QString::number(timeoutMs / 1000),
                                        QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                                        QStringLiteral("-d"), QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)),
                                        ServerContract::baseURL(port) + QString::fromLatin1(path)});
    if (!curl.waitForFinished(timeoutMs + 5000))
        return std::nullopt;
    const QByteArray output = curl.readAllStandardOutput();
    const QJsonDocument answer = QJsonDocument::fromJson(output);
    if (!answer.isObject())
        std::printf("  (unexpected answer: %s)\n", output.left(300).constData());
    return answer.isObject() ? std::optional(answer.object()) : std::nullopt;
}

bool healthy(int port)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                        QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                                        ServerContract::baseURL(port) + QStringLiteral("/health")});
    curl.waitForFinished();
    return curl.readAllStandardOutput() == "200";
}

// The server on the processor, as Nimbrel starts it, then `runs` completions of a fresh prompt.
// Its output goes to `log`.
std::optional<Speed> measure(const QString &exe, const QString &model, int threads, const QString &log)
{
    const int port = Bench::freePort();
    QProcess server;
    server.setWorkingDirectory(QFileInfo(exe).absolutePath());
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.setStandardOutputFile(log);
    server.start(exe, ServerContract::servingArguments(model, port, threads, false));
    if (!server.waitForStarted())
        return std::nullopt;
    QElapsedTimer clock;
    clock.start();
    while (server.state() != QProcess::NotRunning && !healthy(port) && clock.elapsed() < 300000)
        QThread::msleep(100);
    std::vector<double> prompt;
    std::vector<double> generation;
    for (int run = 0; run < runs && server.state() == QProcess::Running; ++run) {
        QString words;
        for (int i = 0; i < promptWords; ++i)
            words += QStringLiteral("mot%1 ").arg(run * promptWords + i); // never the same prompt: no cache
        const std::optional<QJsonObject> answer =
            post(port, "/completion",
                 {{QStringLiteral("prompt"), words}, {QStringLiteral("n_predict"), generated},
                  {QStringLiteral("temperature"), 0}, {QStringLiteral("ignore_eos"), true},
                  {QStringLiteral("cache_prompt"), false}},
                 600000);
        if (!answer)
            break;
        const QJsonObject timings = answer->value(QStringLiteral("timings")).toObject();
        prompt.push_back(timings.value(QStringLiteral("prompt_per_second")).toDouble());
        generation.push_back(timings.value(QStringLiteral("predicted_per_second")).toDouble());
    }
    server.terminate();
    if (!server.waitForFinished(5000)) {
        server.kill();
        server.waitForFinished();
    }
    if (int(prompt.size()) < runs)
        return std::nullopt;
    return Speed{Bench::median(prompt), Bench::median(generation)};
}

qint64 folderSize(const QString &directory)
{
    qint64 total = 0;
    QDirIterator files(directory, QDir::Files | QDir::NoSymLinks);
    while (files.hasNext())
        total += QFileInfo(files.next()).size();
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString carried = qEnvironmentVariable("NIMBREL_LLAMA_SERVER");
    if (carried.isEmpty()) {
        std::printf("bench_engine_throughput: NIMBREL_LLAMA_SERVER is not set, nothing to measure\n");
        return 0;
    }
    const std::vector<std::pair<const char *, QString>> engines{
        {"carried (dynamic backends)", carried},
        {"native (GGML_NATIVE=ON)", qEnvironmentVariable("NIMBREL_BENCH_NATIVE_SERVER")},
        {"fixed AVX2 + FMA (earlier)", qEnvironmentVariable("NIMBREL_BENCH_FIXED_SERVER")},
    };
    const int threads = SystemInfo::serverThreadCount(SystemInfo::physicalCores(), SystemInfo::activeProcessors());
    std::printf("engine folder: %.1f MB (%s)\n", folderSize(QFileInfo(carried).absolutePath()) / 1e6,
                qPrintable(QFileInfo(carried).absolutePath()));

    QTemporaryDir dir;
    const TinyGguf::Shape shape{896, 14, 2, 24, 4864, 151936};
    for (const auto &[label, quantisation] :
         {std::pair{"Q8_0", TinyGguf::Quantisation::Q8_0}, std::pair{"Q4_K_M", TinyGguf::Quantisation::Q4_K_M}}) {
        const QString model = dir.filePath(QStringLiteral("bench-%1.gguf").arg(QLatin1String(label)));
        if (!TinyGguf::writeShaped(model, shape, quantisation)) {
            std::printf("%s: the model could not be written\n", label);
            return 1;
        }
        std::printf("%s model: %.0f MB, %d threads, prompt %d words, %d tokens generated, median of %d\n", label,
                    QFileInfo(model).size() / 1e6, threads, promptWords, generated, runs);
        std::optional<Speed> reference[3];
        for (size_t i = 0; i < engines.size(); ++i) {
            const auto &[name, exe] = engines[i];
            if (exe.isEmpty() || !QFileInfo(exe).isExecutable()) {
                std::printf("  %-28s not available\n", name);
                continue;
            }
            const QString log = dir.filePath(QStringLiteral("server.log"));
            reference[i] = measure(exe, model, threads, log);
            if (!reference[i]) {
                QFile output(log);
                output.open(QIODevice::ReadOnly);
                std::printf("  %-28s did not answer; its last words:\n%s\n", name,
                            output.readAll().right(1500).constData());
                continue;
            }
            std::printf("  %-28s prompt %7.1f tokens/s   generation %6.1f tokens/s", name, reference[i]->prompt,
                        reference[i]->generation);
            if (i > 0 && reference[0])
                std::printf("   carried/this: %.2f× prompt, %.2f× generation", reference[0]->prompt / reference[i]->prompt,
                            reference[0]->generation / reference[i]->generation);
            std::printf("\n");
            std::fflush(stdout);
        }
        if (reference[0] && reference[1])
            std::printf("  goal carried >= 0.95× native: %s\n",
                        reference[0]->prompt >= 0.95 * reference[1]->prompt
                                && reference[0]->generation >= 0.95 * reference[1]->generation
                            ? "met"
                            : "NOT met");
        if (reference[0] && reference[2])
            std::printf("  goal carried >= 1.0× fixed: %s\n",
                        reference[0]->prompt >= reference[2]->prompt && reference[0]->generation >= reference[2]->generation
                            ? "met"
                            : "NOT met");
        QFile::remove(model);
    }
    return 0;
}
