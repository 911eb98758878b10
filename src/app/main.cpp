#include "agents/AgentRunner.h"
#include "app/AppLifecycle.h"
#include "app/AppStartup.h"
#include "agents/AgentStore.h"
#include "catalogue/ModelStore.h"
#include "core/AppContext.h"
#include "core/NotificationCenter.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "skills/SkillStore.h"
#include "ui/shell/MainWindow.h"
#include "ui/shell/SnapshotCapture.h"

#include "core/AppPaths.h"
#ifdef NIMBREL_HAS_WHISPER
#include "speech/SpeechBackends.h"
#endif

#include <QApplication>
#include <QDir>
#include <QLockFile>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    AppStartup::prepare(app);
#ifdef NIMBREL_HAS_WHISPER
    WhisperDictation::install(AppPaths::modelsDir());
#endif

    // One Nimbrel per data directory: a second one would rewrite the stores from its own
    // memory, dropping the first one's changes, and start a second engine.
    QDir().mkpath(AppPaths::support());
    QLockFile instance(QDir(AppPaths::support()).filePath(QStringLiteral("nimbrel.lock")));
    if (!instance.tryLock(0)) {
        std::fprintf(stderr, "Nimbrel est déjà ouvert.\n");
        return 0;
    }

    // The shared objects, once, in this order; they live as long as the process.
    ModelStore store;
    EngineManager engine;
    SkillStore skills;
    AgentStore agents;
    AgentRunner runner;
    NotificationCenter notifications;
    const AppContext context{
        .store = &store,
        .engine = &engine,
        .skills = &skills,
        .agents = &agents,
        .runner = &runner,
        .resources = &ResourceGovernor::shared(),
        .notifications = &notifications,
    };

    MainWindow window(context);
    QObject::connect(&window, &MainWindow::firstShown, &window,
                     [&context] { AppLifecycle::windowFirstShown(context, [] { return makeSnapshotHost(); }); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, [&context] { AppLifecycle::aboutToQuit(context); });
    window.show();
    return app.exec();
}
