#include "engine/EngineState.h"

QString EngineState::label() const
{
    switch (kind) {
    case Kind::Idle:
        return QStringLiteral("Moteur à installer");
    case Kind::InstallingEngine:
        return QStringLiteral("Moteur %1 %").arg(int(fraction * 100.0));
    case Kind::Ready:
        return QStringLiteral("Moteur prêt");
    case Kind::Loading:
        return QStringLiteral("Chargement…");
    case Kind::Running:
        return QStringLiteral("Modèle actif");
    case Kind::Failed:
        return QStringLiteral("Erreur moteur");
    }
    return {};
}
