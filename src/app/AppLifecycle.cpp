#include "app/AppLifecycle.h"

#include "diagnostics/SmokeHarness.h"
#include "agents/AgentRunner.h"
#include "agents/AgentStore.h"
#include "engine/EngineManager.h"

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
    if (context.runner && context.agents)
        context.runner->startAutoAgents(*context.agents, engine, context.store);
    co_await std::move(ensured);
}

} // namespace

void windowFirstShown(const AppContext &context, const SnapshotHostFactory &makeSnapshotHost)
{
    if (makeSnapshotHost)
        SnapshotHarness::startIfRequested(context.notifications, makeSnapshotHost);
    SmokeHarness::startIfRequested(context.engine, context.store);
    startUp(context);
}

void aboutToQuit(const AppContext &context)
{
    // The run first, so no iteration reaches for an engine that is going away. Its previous
    // model is not loaded back: the engine stops right after.
    if (context.runner)
        context.runner->shutdown();
    if (context.engine)
        context.engine->stop();
}

} // namespace AppLifecycle
