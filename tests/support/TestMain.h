#pragma once

#include <QTest>

namespace TestSupport {

// Points XDG_DATA_HOME at a fresh temporary directory for the whole test process, so no
// test ever touches the real support directory. Must run before anything asks
// QStandardPaths for a location. Also points NIMBREL_KEEPER at the keeper of this build.
void isolateDataHome();

// Deletes everything under the support directory, between test cases.
void clearSupportDirectory();

// A loopback TCP port nobody listened on a moment ago.
quint16 freePort();

} // namespace TestSupport

// QTEST_GUILESS_MAIN / QTEST_MAIN with an isolated data directory.
#define NIMBREL_TEST_MAIN_IMPL(AppType, TestObject)                  \
    int main(int argc, char **argv)                                  \
    {                                                                \
        TestSupport::isolateDataHome();                              \
        AppType app(argc, argv);                                     \
        app.setAttribute(Qt::AA_Use96Dpi, true);                     \
        TestObject tc;                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                   \
        return QTest::qExec(&tc, argc, argv);                        \
    }

#define NIMBREL_TEST_GUILESS_MAIN(TestObject) NIMBREL_TEST_MAIN_IMPL(QCoreApplication, TestObject)
// For widget tests: the executable links Qt6::Widgets and includes <QApplication>.
#define NIMBREL_TEST_GUI_MAIN(TestObject) NIMBREL_TEST_MAIN_IMPL(QApplication, TestObject)
