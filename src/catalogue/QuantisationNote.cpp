/*
 * Looks a quantisation name up by prefix in a fixed table and returns its French note. The table
 * is walked in order, so the Q4_0 and Q4_1 rows must stay above Q4, which would otherwise answer
 * for them; "Q4_K_M" passes both and stops at Q4.
 */
#include "catalogue/QuantisationNote.h"

#include <utility>

QString quantisationNote(const QString &quant)
{
    // Most specific first: the first prefix that matches speaks for the whole family.
    static const std::pair<const char *, const char *> notes[] = {
        {"IQ", "compression fine : bonne qualité pour sa taille, plus lent sur processeur"},
        {"Q2", "très compressé, qualité nettement réduite"},
        {"Q3", "petit, qualité en baisse sensible"},
        {"Q4_0", "ancien format 4 bits, un peu moins fin que Q4_K_M"},
        {"Q4_1", "ancien format 4 bits, un peu moins fin que Q4_K_M"},
        {"Q4", "bon compromis taille/qualité"},
        {"Q5", "un peu plus gros, qualité proche de l'original"},
        {"Q6", "très proche de l'original, plus lourd"},
        {"Q8", "quasi sans perte, deux fois plus gros"},
        {"BF16", "pleine précision, le plus lourd"},
        {"F16", "pleine précision, le plus lourd"},
        {"F32", "précision maximale, très lourd, rarement utile"},
    };
    for (const auto &[prefix, note] : notes) {
        // The comparison is case-sensitive: "q4_0" matches no row and gets the empty string.
        if (quant.startsWith(QLatin1String(prefix)))
            return QString::fromUtf8(note);
    }
    return {};
}
