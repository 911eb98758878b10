#include "FakeEngine.h"

#include "core/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <csignal>

FakeEngine::FakeEngine()
{
    QDir(m_dir.path()).mkpath(QStringLiteral("app/Engine"));
    QFile::link(QStringLiteral(NIMBREL_FAKE_LLAMA_SERVER), m_dir.filePath(QStringLiteral("app/Engine/llama-server")));
    set("FAKE_LLAMA_EVENTS_FILE", eventsFile().toUtf8());
    set("FAKE_LLAMA_ARGS_FILE", argsFile().toUtf8());
    set("FAKE_LLAMA_REQUEST_FILE", requestFile().toUtf8());
}

FakeEngine::~FakeEngine()
{
    // Removes the variables outright; a value set before the fixture existed does not come back.
    for (const QByteArray &name : m_variables)
        qunsetenv(name.constData());
}

EngineConfig FakeEngine::config() const
{
    EngineConfig config = EngineConfig::defaults();
    config.applicationDir = m_dir.filePath(QStringLiteral("app"));
    config.healthPolls = 20;
    config.healthPause = std::chrono::milliseconds(50);
    config.failedAttemptPause = std::chrono::milliseconds(50);
    config.download.retryPause = std::chrono::milliseconds(50);
    config.download.attempts = 3;
    return config;
}

void FakeEngine::set(const char *name, const QByteArray &value)
{
    qputenv(name, value);
    m_variables << QByteArray(name);
}

static QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArrayList FakeEngine::events() const
{
    QByteArrayList lines = readAll(eventsFile()).split('\n');
    lines.removeAll(QByteArray());
    return lines;
}

QList<QStringList> FakeEngine::launches() const
{
    QList<QStringList> result;
    QStringList current;
    // A "--" line ends one launch: "-m", "x", "--" gives one list of two. Arguments not yet
    // followed by "--" are left out, and so are empty ones.
    for (const QString &line : QString::fromUtf8(readAll(argsFile())).split(QLatin1Char('\n'))) {
        if (line == QLatin1String("--")) {
            result << current;
            current.clear();
        } else if (!line.isEmpty()) {
            current << line;
        }
    }
    return result;
}

QList<qint64> FakeEngine::pids() const
{
    QList<qint64> result;
    for (const QByteArray &line : events()) {
        if (line.startsWith("pid "))
            result << line.mid(4).toLongLong();
    }
    return result;
}

bool FakeEngine::isAlive(qint64 pid)
{
    // Signal 0 only tests for existence. Any error but ESRCH, such as EPERM, counts as alive, and
    // so does a zombie not yet reaped.
    return !(::kill(pid_t(pid), 0) != 0 && errno == ESRCH);
}

LocalModel FakeEngine::makeModel(const QString &id)
{
    // "tiny/Tiny-Instruct-GGUF" splits into "Tiny-Instruct-GGUF" and "tiny"; an id without a slash
    // gives the whole id twice.
    LocalModel model{id, id.section(QLatin1Char('/'), -1), id.section(QLatin1Char('/'), 0, 0),
                     QStringLiteral("tiny-Q4_K_M.gguf"), 2000000, QStringLiteral("Q4_K_M"),
                     QDateTime::currentDateTimeUtc()};
    QDir().mkpath(model.directory());
    QFile file(model.fileURL());
    if (file.open(QIODevice::WriteOnly))
        file.write("GGUF");
    return model;
}

bool FakeEngine::installModels(const QStringList &ids)
{
    QJsonArray registry;
    for (const QString &id : ids)
        registry.append(makeModel(id).toJson());
    QDir().mkpath(AppPaths::support());
    QFile file(AppPaths::registryURL());
    // Replaces any earlier registry. An empty id list still writes an empty array, so it returns
    // true.
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(registry).toJson()) > 0;
}
