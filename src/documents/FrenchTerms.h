#pragma once

#include <QString>
#include <QStringList>

// The words full-text search compares, for French: case and accents folded (« Élève » and
// « eleve » meet), ligatures spelt out (œ → oe), elisions split off (« l'école » is « ecole »),
// the commonest function words left out, and plural endings dropped (« serveurs » meets
// « serveur »). Indexed passages and questions go through the same function.
namespace FrenchTerms {

QStringList terms(const QString &text);
// `terms` joined by spaces: what the index stores and compares.
QString indexText(const QString &text);
// A full-text query matching any of the question's terms, each quoted; empty when the
// question holds no searchable word.
QString matchQuery(const QString &question);

} // namespace FrenchTerms
