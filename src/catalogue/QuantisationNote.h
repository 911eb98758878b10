#pragma once

#include <QString>

// One short French line on what a quantisation trades ("Q4_K_M": "bon compromis
// taille/qualité"); empty for a name it does not know. `quant` is upper case, as
// RemoteModel::quantisation gives it.
QString quantisationNote(const QString &quant);
