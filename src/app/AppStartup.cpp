#include "app/AppStartup.h"

#include "ui/kit/Theme.h"

#include <QApplication>

// Resources of a static library are registered by hand, outside any namespace.
static void initResources()
{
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
    Fonts::load();
    application.setFont(TextStyle{Type::body, Type::regular}.font());
    Theme::setAppearance(Theme::systemAppearance());
}

} // namespace AppStartup
