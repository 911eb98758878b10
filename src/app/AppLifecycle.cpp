#include "app/AppLifecycle.h"

#include "diagnostics/SmokeHarness.h"
#include "agents/AgentRunner.h"
#include "agents/AgentStore.h"
#include "catalogue/ModelStore.h"
#include "engine/EngineManager.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>

namespace AppLifecycle {

namespace {

// Bound to the main thread. The engine fetch starts at once; the first ready agent that
// starts at launch begins beside it, without waiting for it.
QCoro::Task<> startUp(AppContext context)
{
    QPointer<EngineManager> engine(context.engine);
    if (!engine)
        co_return;
    QCoro::Task<> ensured = engine->ensureEngine();
    if (context.runner && context.agents && !diagnosticMode())
        context.runner->startAutoAgents(*context.agents, engine, context.store);
    // The installations the last quit interrupted go on.
    if (context.store && !diagnosticMode())
        context.store->resumePendingInstalls();
    co_await std::move(ensured);
}

} // namespace

bool diagnosticMode()
{
    return !qEnvironmentVariable("NIMBREL_SMOKE_MODEL").isEmpty() || SnapshotHarness::Settings::fromEnvironment();
}

void windowFirstShown(const AppContext &context, const SnapshotHostFactory &makeSnapshotHost)
{
    if (makeSnapshotHost)
        SnapshotHarness::startIfRequested(context.notifications, makeSnapshotHost);
    SmokeHarness::startIfRequested(context.engine, context.store, {}, context.machines);
    startUp(context);
}

void aboutToQuit(const AppContext &context)
{
    // The downloads' threads end before the objects they report to; their bytes stay, and the
    // next launch resumes them.
    if (context.store)
        context.store->stopDownloads();
    // The run first, so no iteration reaches for an engine that is going away. Its previous
    // model is not loaded back: the engine stops right after.
    if (context.runner) {
        context.runner->shutdown();
        // The run's tasks end once they see the stop; the event loop has returned, so their
        // wake-ups are delivered here, briefly, rather than left pending for ever.
        const QDeadlineTimer deadline(std::chrono::seconds(3));
        while (!context.runner->isIdle() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (context.engine)
        context.engine->stop();
}

} // namespace AppLifecycle
