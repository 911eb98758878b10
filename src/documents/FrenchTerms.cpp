#include "documents/FrenchTerms.h"

#include <QSet>

namespace {

// Words too common to tell passages apart, already folded. Kept short: a word that carries
// meaning in some question ("pas", "plus") stays searchable.
const QSet<QString> &frenchStopWords()
{
    static const QSet<QString> words = [] {
        QSet<QString> set;
        for (const char *word : {"le", "la", "les", "de", "des", "du", "un", "une", "et", "en", "au", "aux",
                                 "ce", "ces", "cet", "cette", "que", "qui", "quoi", "dont", "ou", "est", "sont",
                                 "dans", "pour", "par", "sur", "avec", "sans", "se", "sa", "son", "ses", "il",
                                 "ils", "elle", "elles", "on", "je", "tu", "nous", "vous", "ne", "me", "te",
                                 "lui", "leur", "leurs", "mon", "ma", "mes", "ton", "ta", "tes", "notre",
                                 "votre", "nos", "vos", "y", "a", "qu", "jusqu", "lorsqu", "puisqu", "quoiqu",
                                 "the", "of", "and", "to", "is", "in", "an", "it", "for", "on", "as", "at"})
            set.insert(QString::fromLatin1(word));
        return set;
    }();
    return words;
}

// Lower case without accents, ligatures spelt out.
QString foldedFrench(const QString &text)
{
    const QString decomposed = text.toLower().normalized(QString::NormalizationForm_KD);
    QString folded;
    folded.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (c.category() == QChar::Mark_NonSpacing)
            continue;
        switch (c.unicode()) {
        case 0x0153: folded += QLatin1String("oe"); break; // œ
        case 0x00E6: folded += QLatin1String("ae"); break; // æ
        case 0x00DF: folded += QLatin1String("ss"); break; // ß
        default: folded += c;
        }
    }
    return folded;
}

// Plural endings: "serveurs" and "serveur", "travaux" and "travau" (not "travail": a light
// touch that never merges unrelated words).
QString singularFrench(const QString &word)
{
    if (word.size() > 3 && (word.endsWith(QLatin1Char('s')) || word.endsWith(QLatin1Char('x')))
        && !word.endsWith(QLatin1String("ss")))
        return word.chopped(1);
    return word;
}

} // namespace

namespace FrenchTerms {

QStringList terms(const QString &text)
{
    const QString folded = foldedFrench(text);
    QStringList words;
    QString word;
    const auto flush = [&] {
        // Single letters are elided articles and pronouns (l', d', j', s'…) or stray initials.
        if (word.size() > 1 && word.size() <= 64 && !frenchStopWords().contains(word))
            words << singularFrench(word);
        word.clear();
    };
    for (const QChar c : folded) {
        if (c.isLetterOrNumber())
            word += c;
        else
            flush(); // apostrophes (' and ’) split elisions like any other separator
    }
    flush();
    return words;
}

QString indexText(const QString &text)
{
    return terms(text).join(QLatin1Char(' '));
}

QString matchQuery(const QString &question)
{
    QStringList seen;
    for (const QString &term : terms(question)) {
        if (!seen.contains(term))
            seen << term;
    }
    QStringList quoted;
    for (const QString &term : seen)
        quoted << QLatin1Char('"') + term + QLatin1Char('"');
    return quoted.join(QLatin1String(" OR "));
}

} // namespace FrenchTerms
