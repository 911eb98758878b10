#pragma once

#include <QMetaType>
#include <QString>

// What the engine is doing, as the status badge shows it.
struct EngineState
{
    enum class Kind { Idle, InstallingEngine, Ready, Loading, Running, Failed };

    Kind kind = Kind::Idle;
    double fraction = 0.0; // InstallingEngine
    QString modelId;       // Running
    QString message;       // Failed, user-facing French text

    static EngineState idle() { return {}; }
    static EngineState installingEngine(double fraction) { return {Kind::InstallingEngine, fraction, {}, {}}; }
    static EngineState ready() { return {Kind::Ready, 0.0, {}, {}}; }
    static EngineState loading() { return {Kind::Loading, 0.0, {}, {}}; }
    static EngineState running(const QString &id) { return {Kind::Running, 0.0, id, {}}; }
    static EngineState failed(const QString &message) { return {Kind::Failed, 0.0, {}, message}; }

    QString label() const;
    // The case name with its payload, as diagnostics print it: running("owner/name").
    QString debugDescription() const;

    friend bool operator==(const EngineState &, const EngineState &) = default;
};

Q_DECLARE_METATYPE(EngineState)
