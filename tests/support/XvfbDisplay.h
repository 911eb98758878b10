#pragma once

#include "TestMain.h"

#include <QString>

namespace TestSupport {

// A private X server (Xvfb) for tests that look at what a real window paints: started before
// the application, on the first free display, it ends with the test process. Sets DISPLAY and
// QT_QPA_PLATFORM=xcb; returns an error message when Xvfb cannot be started.
QString startXvfb(const char *screen = "1440x900x24");

} // namespace TestSupport

// QTEST_MAIN on the xcb platform of a private Xvfb, with an isolated data directory.
#define NIMBREL_TEST_X11_MAIN(TestObject)                                                \
    int main(int argc, char **argv)                                                      \
    {                                                                                    \
        TestSupport::isolateDataHome();                                                  \
        if (const QString failure = TestSupport::startXvfb(); !failure.isEmpty()) {      \
            qCritical("%s", qPrintable(failure));                                        \
            return 1;                                                                    \
        }                                                                                \
        QApplication app(argc, argv);                                                    \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                         \
        TestObject tc;                                                                   \
        QTEST_SET_MAIN_SOURCE_PATH                                                       \
        return QTest::qExec(&tc, argc, argv);                                            \
    }
