#include "engine/ServerContract.h"

#include <QTcpServer>

#include <QRegularExpression>

#include <algorithm>

namespace ServerContract {

QStringList servingArguments(const QString &modelPath, int port, int threads, bool useGPU, const QString &projector,
                             const QStringList &rpc, const QList<int> &deviceLayers, qsizetype rpcDevices, int parallel,
                             const QString &alias)
{
    parallel = std::max(1, parallel);
    const QString threadCount = QString::number(threads);
    QStringList arguments{QStringLiteral("-m"), modelPath};
    if (!alias.isEmpty())
        arguments << QStringLiteral("-a") << alias;
    if (!projector.isEmpty())
        arguments << QStringLiteral("--mmproj") << projector;
    if (!rpc.isEmpty()) {
        arguments << QStringLiteral("--rpc") << rpc.join(u',');
        // While the other computers compute, the server's threads wait for them: spinning, at
        // high priority, they would take the processor from Nimbrel's forwarders, which carry
        // every one of those answers.
        arguments << QStringLiteral("--poll") << QStringLiteral("0");
    }
    arguments << QStringList{
        QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
        QStringLiteral("--port"), QString::number(port),
        // With several slots, the context is shared out between them: each gets its own whole.
        QStringLiteral("-c"), QString::number(contextSize * parallel),
        QStringLiteral("-np"), QString::number(parallel),
        QStringLiteral("-t"), threadCount,
        QStringLiteral("-tb"), threadCount,
        QStringLiteral("--prio"), QStringLiteral("2"),
        QStringLiteral("--flash-attn"), QStringLiteral("on"),
        QStringLiteral("--reasoning"), QStringLiteral("off"),
        QStringLiteral("-ctk"), QStringLiteral("q8_0"),
        QStringLiteral("-ctv"), QStringLiteral("q8_0"),
        // Read into memory and locked there, never paged out (--mlock and --no-mmap are aliases
        // of it here, and the last of them would win).
        QStringLiteral("--load-mode"), QStringLiteral("mlock"),
        // Trace level: the log then says which device and CPU variant took the model.
        QStringLiteral("-lv"), QStringLiteral("4"),
    };
    // On the GPU, llama.cpp places the layers (-ngl left at "auto"): what fits in the device's
    // memory goes there and the rest stays on the CPU, so a model one layer too big splits
    // instead of failing. On the CPU, no device at all, even where a GPU backend is loaded.
    if (useGPU) {
        arguments << QStringLiteral("--fit") << QStringLiteral("on");
    } else if (!rpc.isEmpty()) {
        QStringList devices;
        for (qsizetype i = 0; i < std::max({rpc.size(), deviceLayers.size(), rpcDevices}); ++i)
            devices << QStringLiteral("RPC%1").arg(i);
        arguments << QStringLiteral("--device") << devices.join(u',');
        if (!deviceLayers.isEmpty()) {
            QStringList shares;
            int offloaded = 0;
            for (int layers : deviceLayers) {
                shares << QString::number(layers);
                offloaded += layers;
            }
            arguments << QStringLiteral("-ngl") << QString::number(offloaded) << QStringLiteral("--tensor-split")
                      << shares.join(u',');
        }
    } else {
        arguments << QStringLiteral("--device") << QStringLiteral("none");
    }
    return arguments;
}

QList<int> splitLayers(int layers, qint64 localFree, const QList<qint64> &devicesFree)
{
    QList<qint64> weights{std::max<qint64>(0, localFree)};
    for (qint64 free : devicesFree)
        weights << std::max<qint64>(0, free);
    qint64 total = 0;
    for (qint64 weight : std::as_const(weights))
        total += weight;
    if (total == 0) {
        weights.fill(1);
        total = weights.size();
    }
    // Whole layers first, then one more to the largest remainders.
    QList<int> shares;
    QList<std::pair<double, qsizetype>> remainders;
    int given = 0;
    for (qsizetype i = 0; i < weights.size(); ++i) {
        const double exact = double(layers) * double(weights.at(i)) / double(total);
        shares << int(exact);
        given += shares.last();
        remainders << std::pair{exact - shares.last(), i};
    }
    std::stable_sort(remainders.begin(), remainders.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (qsizetype i = 0; given < layers && i < remainders.size(); ++i, ++given)
        ++shares[remainders.at(i).second];
    return shares;
}

QString gpuBackendLine(const QByteArray &listDevicesOutput)
{
    QString text = QString::fromUtf8(listDevicesOutput);
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (QString line : lines) {
        // Only spaces and tabs are trimmed: other blanks belong to the device name.
        while (!line.isEmpty() && (line.front() == QLatin1Char(' ') || line.front() == QLatin1Char('\t')))
            line.remove(0, 1);
        while (!line.isEmpty() && (line.back() == QLatin1Char(' ') || line.back() == QLatin1Char('\t')))
            line.chop(1);
        for (const char *prefix : {"Metal", "CUDA", "Vulkan", "GPU"}) {
            if (line.startsWith(QLatin1String(prefix)))
                return line;
        }
    }
    return {};
}

qint64 deviceMemoryBytes(const QString &deviceLine)
{
    static const QRegularExpression total(QStringLiteral(R"(\((\d+) MiB)"));
    const QRegularExpressionMatch match = total.match(deviceLine);
    return match.hasMatch() ? match.captured(1).toLongLong() * 1024 * 1024 : 0;
}

QString baseURL(int port)
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

int freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const int port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace ServerContract
