#pragma once

#include <QString>
#include <QStringList>

// What Nimbrel passes to llama-server and relies on from it.
namespace ServerContract {

inline constexpr int contextSize = 8192;

// The serving command line, in this order, ending with "--fit" "on" for a GPU attempt (the
// layers that fit go to the device) and "--device" "none" for a CPU attempt. A vision
// projector, when given, follows the model ("--mmproj"), then the other computers' workers
// ("--rpc 127.0.0.1:p1,127.0.0.1:p2"): with them, the layers are placed by llama.cpp over
// every device ("--fit on"), the processor attempt over the workers' devices only.
QStringList servingArguments(const QString &modelPath, int port, int threads, bool useGPU,
                             const QString &projector = {}, const QStringList &rpc = {});

// The device lines of "--list-devices": the first trimmed line that begins with "Metal",
// "CUDA", "Vulkan" or "GPU" names a usable GPU backend; empty when none does.
QString gpuBackendLine(const QByteArray &listDevicesOutput);
// The device's memory from such a line ("Vulkan0: AMD Radeon RX 6600 (8176 MiB, 7990 MiB
// free)" gives 8176 MiB); 0 when the line does not say.
qint64 deviceMemoryBytes(const QString &deviceLine);

QString baseURL(int port);

} // namespace ServerContract
