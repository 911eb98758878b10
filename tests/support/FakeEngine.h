#pragma once

#include "engine/EngineManager.h"

#include <QByteArrayList>
#include <QTemporaryDir>

// An application directory carrying the stand-in llama-server as Engine/llama-server, with
// the manager's waits shortened so a never-healthy server fails in a blink.
class FakeEngine
{
public:
    FakeEngine();
    ~FakeEngine();

    EngineConfig config() const;
    QString eventsFile() const { return m_dir.filePath(QStringLiteral("events.txt")); }
    QString argsFile() const { return m_dir.filePath(QStringLiteral("args.txt")); }
    QString requestFile() const { return m_dir.filePath(QStringLiteral("request.json")); }
    QByteArrayList events() const;
    // Argument lists of every launch, in order.
    QList<QStringList> launches() const;
    // The process identifiers the stand-in reported.
    QList<qint64> pids() const;

    // Sets a FAKE_LLAMA_* variable for this fixture's lifetime.
    void set(const char *name, const QByteArray &value);

    static bool isAlive(qint64 pid);
    // A model file (its content does not matter to the stand-in) registered as `id`.
    static LocalModel makeModel(const QString &id = QStringLiteral("tiny/Tiny-Instruct-GGUF"));
    // A model file for each id, and models.json listing them as an installation leaves it;
    // false when the registry could not be written.
    static bool installModels(const QStringList &ids);

private:
    QTemporaryDir m_dir;
    QList<QByteArray> m_variables;
};
