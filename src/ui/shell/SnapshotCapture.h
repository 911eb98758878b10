#pragma once

#include "diagnostics/SnapshotHarness.h"

#include <memory>

class QWidget;

// The snapshot renderer's view of the widgets: finds the main window and its sheet and
// captures them (a grab of the widget first, the screen's copy of the window second).
std::unique_ptr<SnapshotHarness::Host> makeSnapshotHost();

namespace SnapshotCapture {

// Among the top-level windows, the first visible one titled "Nimbrel", else the first
// visible one.
QWidget *mainWindow();

} // namespace SnapshotCapture
