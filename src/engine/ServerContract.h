#pragma once

#include <QString>
#include <QStringList>

// Another computer that takes part in a load through llama.cpp's RPC backend.
struct RpcWorker
{
    QString address; // the local forwarder's socket, "unix:/path"
    QString name;    // for the user: as the settings or the machine name it
    // The free memory of each device its worker computes on: llama-server numbers them RPC0,
    // RPC1 … across the workers, in order. One device when the machine did not say.
    QList<qint64> deviceFree{0};

    friend bool operator==(const RpcWorker &, const RpcWorker &) = default;
};

// What Nimbrel passes to llama-server and relies on from it.
namespace ServerContract {

inline constexpr int contextSize = 8192;

// The serving command line, in this order, ending with "--fit" "on" for a GPU attempt (the
// layers that fit go to the device) and "--device" "none" for a CPU attempt. A vision
// projector, when given, follows the model ("--mmproj"), then the other computers' workers
// ("--rpc unix:/path1,unix:/path2", `rpcDevices` devices in all, one per worker when 0):
// with them, the layers are placed by llama.cpp over every device ("--fit on"); the processor
// attempt runs on the workers' devices only, giving them `deviceLayers` when known (the last
// layers as llama.cpp counts them, output included: "-ngl" their sum, "--tensor-split" each
// device's share) and keeping the rest here. `parallel` requests are answered side by side, each
// with a context of its own of `contextSize` tokens (so the chat keeps its whole context while
// other applications use the model). An `alias` ("-a", right after the model) is the name the
// server answers with in each reply's "model" field, instead of the model file's path.
QStringList servingArguments(const QString &modelPath, int port, int threads, bool useGPU,
                             const QString &projector = {}, const QStringList &rpc = {},
                             const QList<int> &deviceLayers = {}, qsizetype rpcDevices = 0, int parallel = 1,
                             const QString &alias = {});

// Layers over this computer and the workers' devices in proportion to their free memory
// (largest remainders), this computer's share first: {12, 10, 6}. Equal shares when no free
// memory is known.
QList<int> splitLayers(int layers, qint64 localFree, const QList<qint64> &devicesFree);

// The device lines of "--list-devices": the first trimmed line that begins with "Metal",
// "CUDA", "Vulkan" or "GPU" names a usable GPU backend; empty when none does.
QString gpuBackendLine(const QByteArray &listDevicesOutput);
// The device's memory from such a line ("Vulkan0: AMD Radeon RX 6600 (8176 MiB, 7990 MiB
// free)" gives 8176 MiB); 0 when the line does not say.
qint64 deviceMemoryBytes(const QString &deviceLine);

QString baseURL(int port);
// A loopback port free right now, for a server of our own to listen on; 0 when none was given.
int freeLoopbackPort();

} // namespace ServerContract
