#include "app/AppStartup.h"

#include "app/DesktopSettings.h"
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

// Resources of a static library are registered by hand, outside any namespace.
static void initResources()
{
    // The macro declares an external function: inside a namespace it would name a symbol nobody
    // defines, and the link would fail.
    Q_INIT_RESOURCE(nimbrel);
}

namespace AppStartup {

void prepare(QApplication &application)
{
    initResources();
    QApplication::setApplicationName(QStringLiteral("Nimbrel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Nimbrel"));
    QApplication::setApplicationVersion(QStringLiteral(NIMBREL_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("nimbrel"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    installQtTranslations(application);
    Fonts::load();
    application.setFont(TextStyle{Type::body, Type::regular}.font());
    // Owned by the application, so it goes on reporting desktop changes until the application
    // object is destroyed.
    auto *desktop = new DesktopSettings(QDBusConnection::sessionBus(), &application);
    desktop->start();
    followDesktop(*desktop);
}

bool installQtTranslations(QCoreApplication &application)
{
    // The interface is French whatever the system's language, Qt's own dialogs and menus too,
    // and so are the sizes and dates they format (a file dialog's "Taille", "14 déc.").
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    auto *translator = new QTranslator(&application);
    if (!translator->load(QStringLiteral("qtbase_fr"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

void followDesktop(DesktopSettings &settings)
{
    const auto applyAppearance = [&settings] {
        Theme::setAppearance(DesktopSettings::chooseAppearance(qEnvironmentVariable("NIMBREL_SNAPSHOT_APPEARANCE"),
                                                               settings.appearance(), Theme::systemAppearance()));
    };
    const auto applyButtons = [&settings] {
        Theme::setWindowButtons(WindowButtonLayout::parse(settings.buttonLayout()));
    };
    // Called by hand once: whatever `start()` emitted came before the connections below and
    // reached neither lambda.
    applyAppearance();
    applyButtons();
    QObject::connect(&settings, &DesktopSettings::appearanceChanged, &settings, applyAppearance);
    QObject::connect(&settings, &DesktopSettings::buttonLayoutChanged, &settings, applyButtons);
}

} // namespace AppStartup
