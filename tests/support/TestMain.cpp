/*
 * Sets up a test process through environment variables, keeping values already set for the helper
 * executables, and offers cleanup and port picking.
 */
#include "TestMain.h"

#include "core/AppPaths.h"

#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>

namespace TestSupport {

void isolateDataHome()
{
    // Static, so the directory outlives this call and is removed at process exit.
    static QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    // Test executables are not beside the keeper, as nimbrel is.
    if (!qEnvironmentVariableIsSet("NIMBREL_KEEPER"))
        qputenv("NIMBREL_KEEPER", NIMBREL_KEEPER_EXE);
    if (!qEnvironmentVariableIsSet("NIMBREL_READER"))
        qputenv("NIMBREL_READER", NIMBREL_READER_EXE);
}

void clearSupportDirectory()
{
    QDir(AppPaths::support()).removeRecursively();
}

quint16 freePort()
{
    QTcpServer probe;
    // Port 0 makes the system choose; the probe's destructor frees it on return.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace TestSupport
