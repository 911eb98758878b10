#include "core/AppLifecycle.h"

#include "diagnostics/SmokeHarness.h"
#include "engine/EngineManager.h"

namespace AppLifecycle {

void windowFirstShown(const AppContext &context)
{
    SmokeHarness::startIfRequested(context.engine, context.store);
    if (context.engine)
        context.engine->ensureEngine();
}

void aboutToQuit(const AppContext &context)
{
    if (context.engine)
        context.engine->stop();
}

} // namespace AppLifecycle
