#include "engine/EnginePlacement.h"

#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace EnginePlacement {

namespace {

// "load_tensors: offloaded 20/25 layers to GPU": the layers on devices, of all of them.
const QRegularExpression &offloadLine()
{
    static const QRegularExpression line(QStringLiteral("offloaded (\\d+)/(\\d+) layers to GPU"));
    return line;
}

QString where(const QString &serverLog, int cores)
{
    // "llama_prepare_model_devices: using device Vulkan0 (AMD Radeon RX 6600) (0000:03:00.0) - 7800 MiB free"
    // Another computer's device ("using device RPC0 (127.0.0.1:40211) …") is not this one's.
    static const QRegularExpression device(QStringLiteral("using device (?!RPC\\d)([A-Za-z]+)\\d+ \\((.*)\\) \\("));
    // "system_info: n_threads = 8 … | CPU : SSE3 = 1 | … | AVX2 = 1 | … | AVX512 = 1 | …"
    static const QRegularExpression features(QStringLiteral("system_info:.*\\| CPU :([^\\n]*)"));

    const QRegularExpressionMatch used = device.match(serverLog);
    const QRegularExpressionMatch layers = offloadLine().match(serverLog);
    const int offloaded = layers.hasMatch() ? layers.captured(1).toInt() : 0;
    if (used.hasMatch() && offloaded > 0) {
        QString text = QStringLiteral("Carte graphique : %1 (%2)").arg(used.captured(2), used.captured(1));
        const int total = layers.captured(2).toInt();
        if (offloaded < total)
            text += QStringLiteral(" · %1/%2 couches sur la carte, le reste sur le processeur").arg(offloaded).arg(total);
        return text;
    }
    QString text = QStringLiteral("Processeur : %1 cœur%2").arg(cores).arg(cores > 1 ? QStringLiteral("s") : QString());
    // The widest vector instructions of the variant ggml loaded for this processor.
    const QString cpu = features.match(serverLog).captured(1);
    static const QList<std::pair<QString, QString>> sets{
        {QStringLiteral("AVX512"), QStringLiteral("AVX-512")}, {QStringLiteral("AVX2"), QStringLiteral("AVX2")},
        {QStringLiteral("AVX"), QStringLiteral("AVX")},         {QStringLiteral("SSSE3"), QStringLiteral("SSSE3")},
        {QStringLiteral("SSE3"), QStringLiteral("SSE3")},       {QStringLiteral("SVE"), QStringLiteral("SVE")},
        {QStringLiteral("NEON"), QStringLiteral("NEON")},
    };
    for (const auto &[flag, name] : sets)
        if (cpu.contains(QStringLiteral(" %1 = 1 ").arg(flag)))
            return text + QStringLiteral(", ") + name;
    return text;
}

} // namespace

QString describe(const QString &serverLog, int cores)
{
    // The model is loaded even where the system refuses to lock it (RLIMIT_MEMLOCK too low):
    // it may then be paged out, which the user should know when answers slow down.
    const bool unlocked = serverLog.contains(QLatin1String("failed to mlock"))
                          || serverLog.contains(QLatin1String("mlock not supported"));
    const QString text = where(serverLog, cores);
    return unlocked ? text + QStringLiteral(" · Modèle non verrouillé en mémoire") : text;
}

QString spread(const QString &serverLog, const QList<Machine> &machines, const QList<int> &tensorSplit)
{
    // The last attempt's load: its devices in order with their free memory, and how many of the
    // layers, output included, went to them.
    // "llama_prepare_model_devices: using device RPC0 (127.0.0.1:40211) (unknown id) - 24105 MiB free"
    static const QRegularExpression deviceLine(QStringLiteral(R"(using device (\S+) \(.*\) - (\d+) MiB free)"));
    const qsizetype attempt = serverLog.lastIndexOf(QLatin1String("llama_model_loader: loaded meta data"));
    const QString load = attempt < 0 ? serverLog : serverLog.mid(attempt);
    QStringList devices;
    QList<double> weights;
    QRegularExpressionMatchIterator matches = deviceLine.globalMatch(load);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        devices << match.captured(1);
        weights << match.captured(2).toDouble();
    }
    const QRegularExpressionMatch layers = offloadLine().match(load);
    if (devices.isEmpty() || !layers.hasMatch())
        return {};
    if (tensorSplit.size() == devices.size()) {
        for (qsizetype i = 0; i < devices.size(); ++i)
            weights[i] = tensorSplit.at(i);
    }

    // llama.cpp's own placement: the last `onDevices` of the `total` layers (the output is the
    // last) go to the devices, in runs proportional to the weights.
    const int total = layers.captured(2).toInt();
    const int onDevices = std::min(layers.captured(1).toInt(), total);
    std::vector<float> bounds;
    float sum = 0;
    for (double weight : std::as_const(weights))
        bounds.push_back(sum += float(weight));
    if (sum <= 0)
        return {};
    for (float &bound : bounds)
        bound /= sum;
    static const QRegularExpression rpc(QStringLiteral(R"(^RPC(\d+)$)"));
    QList<int> counts(machines.size() + 1, 0); // this computer first
    const int first = total - onDevices;
    counts[0] = std::max(0, first);
    for (int layer = first; layer < total - 1; ++layer) {
        const auto device = std::upper_bound(bounds.begin(), bounds.end(), float(layer - first) / float(onDevices)) - bounds.begin();
        const QRegularExpressionMatch remote = rpc.match(devices.value(qsizetype(device)));
        if (!remote.hasMatch()) {
            ++counts[0];
            continue;
        }
        int index = remote.captured(1).toInt();
        for (qsizetype m = 0; m < machines.size(); ++m) {
            if (index < machines.at(m).devices) {
                ++counts[m + 1];
                break;
            }
            index -= machines.at(m).devices;
        }
    }

    QStringList parts;
    bool elsewhere = false;
    for (qsizetype i = 0; i < counts.size(); ++i) {
        if (counts.at(i) == 0)
            continue;
        elsewhere = elsewhere || i > 0;
        const QString name = i == 0 ? QStringLiteral("cet ordinateur") : machines.at(i - 1).name;
        // In one call: the name is the machine's own, and may hold "%1".
        const QString count = QString::number(counts.at(i));
        parts << (parts.isEmpty() ? QStringLiteral("%1 %2 couche%3").arg(name, count, counts.at(i) > 1 ? QStringLiteral("s") : QString())
                                  : QStringLiteral("%1 %2").arg(name, count));
    }
    if (!elsewhere)
        return {};
    return QStringLiteral("Sur %1 machine%2 : %3")
        .arg(parts.size())
        .arg(parts.size() > 1 ? QStringLiteral("s") : QString(), parts.join(QStringLiteral(", ")));
}

} // namespace EnginePlacement
