#include "catalogue/ModelStore.h"
#include "core/AppContext.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "ui/MainWindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Nimbrel"));
    QApplication::setApplicationVersion(QStringLiteral(NIMBREL_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("nimbrel"));

    // The shared objects, once, in this order; they live as long as the process.
    ModelStore store;
    EngineManager engine;
    AppContext context{&store, &engine, &ResourceGovernor::shared()};

    MainWindow window(context);
    window.show();
    return app.exec();
}
