#pragma once

class DesktopSettings;
class QApplication;
class QCoreApplication;

// What the application sets up before its first window: names, fonts, resources and the
// appearance that follows the desktop.
namespace AppStartup {

void prepare(QApplication &application);

// Qt's own texts (file dialog, text context menus) in French, from Qt's installed
// translations, and French as the default locale whatever the system's; false when the
// translations are not installed, and Qt then speaks English.
bool installQtTranslations(QCoreApplication &application);

// Applies the desktop's appearance and window controls to the theme now and whenever they
// change; NIMBREL_SNAPSHOT_APPEARANCE, when set, keeps the appearance it names.
void followDesktop(DesktopSettings &settings);

} // namespace AppStartup
