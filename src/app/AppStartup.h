#pragma once

class QApplication;

// What the application sets up before its first window: names, fonts, resources and the
// appearance that follows the desktop.
namespace AppStartup {

void prepare(QApplication &application);

} // namespace AppStartup
