#pragma once

#include "core/AppContext.h"
#include "diagnostics/SnapshotHarness.h"

#include <functional>
#include <memory>

// What happens when the main window is first shown, and when the application quits. The
// application's composition: it reaches every subsystem, so it lives above them all.
namespace AppLifecycle {

using SnapshotHostFactory = std::function<std::unique_ptr<SnapshotHarness::Host>()>;

// In this order: the snapshot renderer and the smoke check (each does nothing unless its
// variable is set, and each runs in tasks of its own), then a task that fetches a missing
// engine, and the first ready agent that starts at launch, unless one of the two diagnostic
// modes runs (an agent would compete with it for the engine). Returns at once.
void windowFirstShown(const AppContext &context, const SnapshotHostFactory &makeSnapshotHost = {});

// Ends what runs before the process goes: the agent run first, with whatever any run's
// commands left running, then the inference server, which is stopped and waited for. The
// window's close and SIGTERM, SIGINT or SIGHUP all come here.
void aboutToQuit(const AppContext &context);

// NIMBREL_SMOKE_MODEL or NIMBREL_SNAPSHOT_DIR is set: the process runs a diagnostic.
bool diagnosticMode();

} // namespace AppLifecycle
