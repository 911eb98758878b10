/*
 * Turns a refused HTTP status into a French sentence: 401 and 429 get their own advice, others
 * such as 404 show the number.
 */
#include "core/AppError.h"

QString AppError::description() const
{
    switch (status) {
    case 401:
        return QStringLiteral("Accès refusé (401) : ce modèle est restreint et demande un compte Hugging Face.");
    case 429:
        return QStringLiteral("Limite de téléchargements atteinte (429). Réessaie dans quelques instants.");
    default:
        return QStringLiteral("Réponse du serveur : %1.").arg(status);
    }
}
