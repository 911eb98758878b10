#include "core/AppLifecycle.h"

#include "diagnostics/SmokeHarness.h"
#include "engine/EngineManager.h"

#include <QPointer>

namespace AppLifecycle {

namespace {

// Bound to the main thread. The engine fetch starts at once; automatic agents are started
// beside it, without waiting for it, once the agent runner is part of the context.
QCoro::Task<> startUp(QPointer<EngineManager> engine)
{
    if (!engine)
        co_return;
    QCoro::Task<> ensured = engine->ensureEngine();
    co_await std::move(ensured);
}

} // namespace

void windowFirstShown(const AppContext &context, const SnapshotHostFactory &makeSnapshotHost)
{
    if (makeSnapshotHost)
        SnapshotHarness::startIfRequested(context.notifications, makeSnapshotHost);
    SmokeHarness::startIfRequested(context.engine, context.store);
    startUp(context.engine);
}

void aboutToQuit(const AppContext &context)
{
    if (context.engine)
        context.engine->stop();
}

} // namespace AppLifecycle
