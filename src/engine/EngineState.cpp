/*
 * Turns an engine state into text: a French label for the user and a compact form for diagnostics,
 * each reading only the payload that belongs to the current kind.
 */
#include "engine/EngineState.h"

QString EngineState::label() const
{
    switch (kind) {
    case Kind::Idle:
        return QStringLiteral("Moteur à installer");
    case Kind::InstallingEngine:
        // A hair above the exact product so 0.29 reads "29 %", not "28 %".
        return QStringLiteral("Moteur %1 %").arg(int(fraction * 100.0 + 1e-9));
    case Kind::Ready:
        return QStringLiteral("Moteur prêt");
    case Kind::Loading:
        return QStringLiteral("Chargement…");
    case Kind::Running:
        return QStringLiteral("Modèle actif");
    case Kind::Failed:
        return QStringLiteral("Erreur moteur");
    }
    // Reached only by a value outside the enum. With no default case, the compiler can warn when a
    // new kind is not handled.
    return {};
}

QString EngineState::debugDescription() const
{
    // Adds the quotes without escaping any inside the text, so the result is for reading, not
    // parsing.
    const auto quoted = [](const QString &text) { return QLatin1Char('"') + text + QLatin1Char('"'); };
    switch (kind) {
    case Kind::Idle:
        return QStringLiteral("idle");
    case Kind::InstallingEngine:
        return QStringLiteral("installingEngine(%1)").arg(fraction);
    case Kind::Ready:
        return QStringLiteral("ready");
    case Kind::Loading:
        return QStringLiteral("loading");
    case Kind::Running:
        return QStringLiteral("running(%1)").arg(quoted(modelId));
    case Kind::Failed:
        return QStringLiteral("failed(%1)").arg(quoted(message));
    }
    return {};
}
