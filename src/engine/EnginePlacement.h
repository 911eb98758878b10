#pragma once

#include <QList>
#include <QString>

// Where the running model computes, in the words the engine badge and the chat show:
// "Carte graphique : AMD Radeon RX 6600 (Vulkan)", with "· 20/25 couches sur la carte, le reste
// sur le processeur" when the model is split, or "Processeur : 8 cœurs, AVX-512". Read from the
// server's log of this load at verbosity 4: the device it used, the layers it offloaded there,
// and the instructions of the CPU variant ggml chose; "· Modèle non verrouillé en mémoire" is
// added when the system refused to lock the model in memory.
namespace EnginePlacement {

QString describe(const QString &serverLog, int cores);

// Another computer of the load, with the number of devices its worker gave (llama-server
// numbers them RPC0, RPC1 … across the computers, in order).
struct Machine
{
    QString name;
    int devices = 1;
};
// With other computers: "Sur 3 machines : cet ordinateur 12 couches, atelier 10, salon 6",
// from the last attempt's log: its devices in order ("using device RPC1 (…) - 7990 MiB free"),
// the layers it offloaded ("offloaded 17/29 layers to GPU", the last being the output, which is
// not a layer of the model), placed as llama.cpp places them, by `tensorSplit` when it was
// given and by the devices' free memory otherwise. A GPU on this computer counts as this
// computer. Empty when no layer went to another computer.
QString spread(const QString &serverLog, const QList<Machine> &machines, const QList<int> &tensorSplit = {});

} // namespace EnginePlacement
