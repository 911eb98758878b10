/*
 * Turns the HTTP status of a refused download into a French sentence, with fixed texts for four
 * known codes and texts that carry the number for the rest.
 */
#include "core/AppError.h"

QString AppError::description() const
{
    switch (status) {
    case 401:
        return QStringLiteral("Accès refusé (401) : ce modèle est restreint et demande un compte Hugging Face.");
    case 429:
        return QStringLiteral("Limite de téléchargements atteinte (429). Réessayez dans quelques instants.");
    case 403:
        return QStringLiteral("Accès refusé (403) : le serveur refuse l'accès à ce fichier.");
    case 404:
        return QStringLiteral("Fichier introuvable (404) : il a sans doute été retiré ou renommé sur le serveur.");
    default:
        // 503 gives the server-trouble text with its number; 418 falls through to the last one.
        if (status >= 500 && status <= 599)
            return QStringLiteral("Le serveur est en difficulté (%1). Réessayez dans quelques minutes.").arg(status);
        return QStringLiteral("Réponse inattendue du serveur (%1).").arg(status);
    }
}
