#include "agents/AgentRunner.h"
#include "agents/AgentStore.h"
#include "catalogue/ModelStore.h"
#include "core/AppContext.h"
#include "core/NotificationCenter.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "skills/SkillStore.h"
#include "ui/AppStartup.h"
#include "ui/MainWindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    AppStartup::prepare(app);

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
    window.show();
    return app.exec();
}
