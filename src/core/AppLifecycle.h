#pragma once

#include "core/AppContext.h"

#include <QCoroTask>

// What happens when the main window is first shown, and when the application quits.
namespace AppLifecycle {

// Starts the diagnostic harnesses (each does nothing unless asked) and the fetching of a
// missing engine. Loads no model.
void windowFirstShown(const AppContext &context);

// Ends what runs before the process goes: the inference server is stopped and waited for.
void aboutToQuit(const AppContext &context);

} // namespace AppLifecycle
