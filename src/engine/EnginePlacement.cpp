#include "engine/EnginePlacement.h"

#include <QRegularExpression>

namespace EnginePlacement {

namespace {

QString where(const QString &serverLog, int cores)
{
    // "llama_prepare_model_devices: using device Vulkan0 (AMD Radeon RX 6600) (0000:03:00.0) - 7800 MiB free"
    static const QRegularExpression device(QStringLiteral("using device ([A-Za-z]+)\\d+ \\((.*)\\) \\("));
    static const QRegularExpression offload(QStringLiteral("offloaded (\\d+)/(\\d+) layers to GPU"));
    // "system_info: n_threads = 8 … | CPU : SSE3 = 1 | … | AVX2 = 1 | … | AVX512 = 1 | …"
    static const QRegularExpression features(QStringLiteral("system_info:.*\\| CPU :([^\\n]*)"));

    const QRegularExpressionMatch used = device.match(serverLog);
    const QRegularExpressionMatch layers = offload.match(serverLog);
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

} // namespace EnginePlacement
