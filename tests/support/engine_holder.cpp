// engine_holder <application dir> <model id> <file name>: loads an installed model with the
// engine carried in <application dir>/Engine, prints "running" and waits to be killed. Tests
// kill it with SIGKILL to check that the server does not outlive Nimbrel.
#include "catalogue/LocalModel.h"
#include "engine/EngineManager.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

static QCoro::Task<> holdEngine(EngineManager *engine, LocalModel model)
{
    QCoro::Task<bool> loading = engine->load(model);
    const bool loaded = co_await std::move(loading);
    std::printf("%s\n", loaded ? "running" : "failed");
    std::fflush(stdout);
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    EngineConfig config = EngineConfig::defaults();
    config.applicationDir = QString::fromLocal8Bit(argv[1]);
    EngineManager engine(config);
    LocalModel model{QString::fromLocal8Bit(argv[2]), {}, {}, QString::fromLocal8Bit(argv[3]), 0, {}, {}};
    holdEngine(&engine, model);
    return app.exec();
}
