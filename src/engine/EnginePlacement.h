#pragma once

#include <QString>

// Where the running model computes, in the words the engine badge and the chat show:
// "Carte graphique : AMD Radeon RX 6600 (Vulkan)", with "· 20/25 couches sur la carte, le reste
// sur le processeur" when the model is split, or "Processeur : 8 cœurs, AVX-512". Read from the
// server's log of this load at verbosity 4: the device it used, the layers it offloaded there,
// and the instructions of the CPU variant ggml chose; "· Modèle non verrouillé en mémoire" is
// added when the system refused to lock the model in memory.
namespace EnginePlacement {

QString describe(const QString &serverLog, int cores);

} // namespace EnginePlacement
