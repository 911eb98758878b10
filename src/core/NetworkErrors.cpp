/*
 * Chooses a French sentence for a Qt network error code; Qt's own text appears only in the
 * fallback, for codes without a sentence here.
 */
#include "core/NetworkErrors.h"

namespace NetworkErrors {

QString describe(QNetworkReply::NetworkError error, const QString &qtText)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connexion refusée par le serveur.");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("le serveur a fermé la connexion.");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("serveur introuvable (pas de réseau ?).");
    case QNetworkReply::TimeoutError:
    // Qt ends a reply with this code when its transfer timeout expires, not with TimeoutError, so
    // both share one sentence. A reply stopped through abort() carries the same code and reads the
    // same.
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("le serveur ne répond pas (délai dépassé).");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("connexion sécurisée impossible.");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("le réseau n'est pas disponible.");
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("redirection refusée.");
    default:
        return QStringLiteral("erreur réseau (%1).").arg(qtText);
    }
}

} // namespace NetworkErrors
