/*
 * Loads a model, streams one greeting and writes what happened as a text report.
 * startIfRequested() reads the environment and launches runAndFinish(), which awaits run(), saves
 * its text, prints the report's path and calls quit. run() gathers its lines in one list, and its
 * early exits return the lines so far, so a failed check still yields a report. The engine and the
 * machine pool are held through QPointer, because either may be destroyed while the coroutine is
 * suspended.
 */
#include "diagnostics/SmokeHarness.h"

#include "catalogue/ModelStore.h"
#include "chat/ChatService.h"
#include "core/AppPaths.h"
#include "engine/EngineManager.h"
#include "machines/MachinePool.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSaveFile>

#include <cstdio>

namespace SmokeHarness {

namespace {

QString seconds(qint64 milliseconds)
{
    return QString::asprintf("%.2f s", double(milliseconds) / 1000.0);
}

void writeReport(const QString &path, const QString &report)
{
    // QSaveFile writes to a temporary file that commit() renames into place, so a script watching
    // for the report never reads half of it.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(report.toUtf8());
    file.commit();
}

// The coroutine outlives the call that starts it, so it takes its strings and callback by value
// and the objects as QPointer.
QCoro::Task<> runAndFinish(QPointer<EngineManager> engine, QPointer<ModelStore> store, QString argument,
                           QString path, std::function<void()> quit, QPointer<MachinePool> machines)
{
    QCoro::Task<QString> check = run(engine, store, argument, machines);
    const QString report = co_await std::move(check);
    writeReport(path, report);
    std::printf("[smoke] rapport : %s\n", qPrintable(path));
    // Standard output is buffered when piped; flushing gets the line out before quit runs.
    std::fflush(stdout);
    quit();
}

} // namespace

QString reportPath()
{
    if (qEnvironmentVariableIsSet("NIMBREL_SMOKE_OUT"))
        return qEnvironmentVariable("NIMBREL_SMOKE_OUT");
    // Appended directly to the temporary directory's path.
    return QDir::tempPath() + QStringLiteral("/nimbrel-smoke.txt");
}

void startIfRequested(EngineManager *engine, ModelStore *store, std::function<void()> quit, MachinePool *machines)
{
    const QString argument = qEnvironmentVariable("NIMBREL_SMOKE_MODEL");
    if (argument.isEmpty())
        return;
    if (!quit)
        // Queued: when nothing needs loading the check ends before the event loop has started,
        // and a quit() issued then would be lost.
        quit = [] { QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection); };
    // Dropping the returned task does not cancel it: a QCoro task runs on to its end by itself.
    runAndFinish(engine, store, argument, reportPath(), std::move(quit), machines);
}

std::optional<LocalModel> findModel(const ModelStore &store, const QString &argument)
{
    // The exact id goes first, so that a full id is not taken by a longer one that contains it and
    // is listed earlier.
    if (std::optional<LocalModel> exact = store.installedModel(argument))
        return exact;
    for (const LocalModel &model : store.installed()) {
        if (model.id.contains(argument, Qt::CaseInsensitive))
            return model;
    }
    // A second pass, so that a match on any id beats a friendly name listed before it.
    for (const LocalModel &model : store.installed()) {
        if (model.friendlyName().contains(argument, Qt::CaseInsensitive))
            return model;
    }
    return std::nullopt;
}

QString verdict(const QString &reply)
{
    // "Oui" has three characters and counts as cut short, while "Oui." passes. A reply that stops
    // at "c'est" is also taken as cut, whatever its length.
    const QString trimmed = reply.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("ÉCHEC : réponse vide");
    // Characters, not UTF-16 units: "👋🙂" is two characters, not four.
    if (trimmed.toUcs4().size() < 4 || trimmed.endsWith(QLatin1String("C'est")) || trimmed.endsWith(QLatin1String("c'est")))
        return QStringLiteral("ÉCHEC : réponse tronquée (bug de streaming)");
    return QStringLiteral("RÉSULTAT        : OK");
}

QCoro::Task<QString> run(EngineManager *engineArgument, ModelStore *storeArgument, QString argument, MachinePool *machinesArgument)
{
    QPointer<EngineManager> engine(engineArgument);
    const QPointer<MachinePool> machines(machinesArgument);
    QStringList lines{QStringLiteral("Nimbrel — smoke test")};
    // Captures `lines` by reference; both live in the coroutine's frame, so this stays valid
    // across each co_await.
    const auto report = [&lines] { return lines.join(QLatin1Char('\n')) + QLatin1Char('\n'); };

    // The store is used only here, before the first suspension, so a plain pointer is enough.
    const std::optional<LocalModel> model = storeArgument ? findModel(*storeArgument, argument) : std::nullopt;
    if (!model || !engine) {
        lines << QStringLiteral("ÉCHEC : modèle introuvable (%1)").arg(argument);
        co_return report();
    }
    lines << QStringLiteral("modèle          : %1 — %2").arg(model->id, model->fileName);
    lines << QStringLiteral("moteur          : %1").arg(engine->engineExe());

    QElapsedTimer loadClock;
    loadClock.start();
    QCoro::Task<bool> loading = engine->load(*model);
    const bool loaded = co_await std::move(loading);
    // The load suspends this coroutine, and the engine may have been destroyed meanwhile.
    if (!engine) {
        lines << QStringLiteral("ÉCHEC : moteur non disponible");
        co_return report();
    }
    // Outcome, duration and state are recorded before the failure test below, so a failed load is
    // reported with them.
    lines << QStringLiteral("chargement      : %1 en %2")
                 .arg(loaded ? QStringLiteral("OK") : QStringLiteral("ÉCHEC"), seconds(loadClock.elapsed()));
    lines << QStringLiteral("état            : %1").arg(engine->state().debugDescription());
    const std::optional<QString> url = engine->chatURL();
    if (!loaded || !url) {
        lines << QStringLiteral("ÉCHEC : moteur non disponible");
        co_return report();
    }
    lines << QStringLiteral("calcul          : %1").arg(engine->placement());

    const QList<ChatMessage> conversation{ChatMessage::system(QStringLiteral("Tu es Nimbrel, un assistant local concis.")),
                                          ChatMessage::user(QStringLiteral("Dis bonjour en une phrase courte."))};
    QString reply;
    // Stays empty when the stream ends without a fragment; the report then shows a dash.
    std::optional<qint64> firstFragment;
    QElapsedTimer streamClock;
    streamClock.start();
    ChatStream stream = ChatService::streamReply(conversation, *url, engine->hasVision(), engine->apiKey());
    // The loop ends when next() gives no value, which does not tell a finished reply from a broken
    // one; error() is asked afterwards for that.
    while (std::optional<QString> fragment = co_await stream.next()) {
        if (!firstFragment)
            firstFragment = streamClock.elapsed();
        reply += *fragment;
    }
    const qint64 total = streamClock.elapsed();
    if (const std::optional<ChatError> error = stream.error()) {
        lines << QStringLiteral("ÉCHEC du flux  : %1").arg(error->description());
        co_return report();
    }
    lines << QStringLiteral("premier fragment: %1").arg(firstFragment ? seconds(*firstFragment) : QStringLiteral("—"));
    lines << QStringLiteral("durée totale    : %1").arg(seconds(total));
    lines << QStringLiteral("réponse         : %1").arg(reply);
    lines << verdict(reply);
    // The other computers that took part, after the lines above.
    if (machines) {
        // The machines in use are worked out from the server's log; a log that cannot be opened is
        // passed on as empty text.
        QFile log(AppPaths::serverLogURL());
        const QString serverLog = log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
        for (const QString &machine : machines->inUse(serverLog))
            lines << QStringLiteral("machine         : %1").arg(machine);
    }
    co_return report();
}

} // namespace SmokeHarness
