#include "catalogue/ModelStore.h"
#include "ui/MainWindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Nimbrel"));
    QApplication::setApplicationVersion(QStringLiteral(NIMBREL_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("nimbrel"));

    ModelStore store;

    MainWindow window;
    window.show();
    return app.exec();
}
