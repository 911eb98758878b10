#include "TestMain.h"

#include "core/AppPaths.h"

#include <QDir>
#include <QTemporaryDir>

namespace TestSupport {

void isolateDataHome()
{
    static QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
}

void clearSupportDirectory()
{
    QDir(AppPaths::support()).removeRecursively();
}

} // namespace TestSupport
