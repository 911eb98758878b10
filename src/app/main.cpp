#include "agents/AgentRunner.h"
#include "agents/AgentScheduler.h"
#include "api/LocalApi.h"
#include "app/AppLifecycle.h"
#include "app/AppStartup.h"
#include "app/CommandLine.h"
#include "app/HeadlessCommands.h"
#include "app/InstanceChannel.h"
#include "app/QuitSignals.h"
#include "agents/AgentStore.h"
#include "catalogue/EmbeddingModels.h"
#include "catalogue/ModelStore.h"
#include "core/AppContext.h"
#include "core/NotificationCenter.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "machines/MachinePool.h"
#include "machines/MachineSettings.h"
#include "machines/MachineSharing.h"
#include "documents/DocumentLibrary.h"
#include "documents/EmbeddingEngine.h"
#include "tools/McpConfigStore.h"
#include "tools/ToolServers.h"
#include "skills/SkillStore.h"
#include "ui/shell/MainWindow.h"
#include "ui/shell/SnapshotCapture.h"

#include "core/AppPaths.h"
#ifdef NIMBREL_HAS_WHISPER
#include "speech/SpeechBackends.h"
#endif

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>

#include <cstdio>

namespace {

// Writes what the command line answered; true when the process ends here.
bool finish(const CommandLine::Outcome &outcome)
{
    std::fputs(outcome.output.toLocal8Bit().constData(), stdout);
    std::fputs(outcome.error.toLocal8Bit().constData(), stderr);
    return outcome.finished;
}

// Without a display Qt would abort with a message of its own; say it in plain French.
bool hasDisplay(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("-platform")) || qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY")
           || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLine::Outcome early = CommandLine::evaluate(arguments, false);
    if (finish(early))
        return early.exitCode;
    if (early.command != CommandLine::Outcome::Command::None) {
        // No window, no display: a plain event loop for the network and the download's thread.
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Nimbrel"));
        if (early.command == CommandLine::Outcome::Command::List)
            return HeadlessCommands::list();
        if (early.command == CommandLine::Outcome::Command::Share)
            return QCoro::waitFor(HeadlessCommands::share(early.listen, early.codeFile));
        if (early.command == CommandLine::Outcome::Command::Serve)
            return QCoro::waitFor(HeadlessCommands::serve(early.listen, early.keyFile));
        return QCoro::waitFor(HeadlessCommands::install(early.model));
    }
    if (!hasDisplay(arguments)) {
        std::fputs("Nimbrel a besoin d'un affichage graphique : ni DISPLAY (X11) ni WAYLAND_DISPLAY (Wayland) "
                   "ne sont définis.\n",
                   stderr);
        return 1;
    }

    QApplication app(argc, argv);
    // Qt has taken its own options (-platform, -style…); anything left must be Nimbrel's.
    if (const CommandLine::Outcome outcome = CommandLine::evaluate(QCoreApplication::arguments(), true); finish(outcome))
        return outcome.exitCode;
    AppStartup::prepare(app);
    // Before anything saves a setting: the file holds pairing codes.
    MachineSettings::keepPrivate();
#ifdef NIMBREL_HAS_WHISPER
    WhisperDictation::install(AppPaths::modelsDir(), AppPaths::settingsFile());
#endif

    // One Nimbrel per data directory: a second one would rewrite the stores from its own
    // memory, dropping the first one's changes, and start a second engine.
    QDir().mkpath(AppPaths::support());
    // The running one is asked to come to the front.
    QLockFile instance(QDir(AppPaths::support()).filePath(QStringLiteral("nimbrel.lock")));
    const QString channelName = InstanceChannel::nameFor(AppPaths::support());
    if (!instance.tryLock(0)) {
        if (InstanceChannel::askToRaise(channelName))
            std::fprintf(stderr, "Nimbrel est déjà ouvert : sa fenêtre passe au premier plan.\n");
        else
            std::fprintf(stderr, "Nimbrel est déjà ouvert.\n");
        return 0;
    }
    InstanceChannel channel(channelName);
    if (!channel.listen())
        std::fprintf(stderr, "Nimbrel : une seconde ouverture ne pourra pas ramener cette fenêtre au premier plan.\n");

    // The shared objects, once, in this order; they live as long as the process.
    ModelStore store;
    EngineManager engine;
    SkillStore skills;
    AgentStore agents;
    AgentRunner runner;
    std::optional<AgentScheduler> scheduler;
    if (!AppLifecycle::diagnosticMode())
        scheduler.emplace(&agents, &runner, &engine, &store);
    NotificationCenter notifications;
    // "Machines de calcul": the worker shared from this computer sits beside llama-server.
    MachinePool machines;
    MachineSharing sharing(QFileInfo(engine.engineExe()).dir().filePath(QStringLiteral("rpc-server")));
    machines.serve(&engine);
    if (MachineSettings::sharesAtStartup() && !AppLifecycle::diagnosticMode())
        sharing.start(MachineSettings::listenAddress());
    // "Documents": the index goes on where the last session stopped.
    DocumentLibrary documents;
    // Semantic search: an engine of its own in embedding mode, for the installed embedding model.
    EmbeddingEngine embeddings([&engine] { return engine.engineExe(); });
    documents.setEmbeddingEngine(&embeddings);
    const auto chooseEmbeddingModel = [&store, &documents] {
        documents.setEmbeddingModel(EmbeddingModels::choose(store.installed()));
    };
    chooseEmbeddingModel();
    QObject::connect(&store, &ModelStore::installedChanged, &documents, chooseEmbeddingModel);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &embeddings, [&embeddings] { embeddings.stop(); });
    if (!AppLifecycle::diagnosticMode())
        documents.start();
    // "Serveur local": listening again if the user left it on.
    LocalApi localApi(&engine, &store);
    localApi.setAgentsBusy([&runner] { return !runner.isIdle(); });
    localApi.setEmbeddings(&embeddings);
    if (localApi.settings().enabled && !AppLifecycle::diagnosticMode() && !localApi.apply(localApi.settings()))
        std::fprintf(stderr, "Nimbrel : %s\n", qPrintable(localApi.error()));
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &localApi, [&localApi] { localApi.stop(); });
    // "Outils": the servers start when a conversation or an agent first needs them.
    McpConfigStore toolConfig;
    ToolServers tools(&toolConfig);
    runner.setToolServers(&tools);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &tools, [&tools] { tools.stopAll(); });
    const AppContext context{
        .store = &store,
        .engine = &engine,
        .skills = &skills,
        .agents = &agents,
        .runner = &runner,
        .scheduler = scheduler ? &*scheduler : nullptr,
        .resources = &ResourceGovernor::shared(),
        .machines = &machines,
        .sharing = &sharing,
        .documents = &documents,
        .localApi = &localApi,
        .tools = &tools,
        .notifications = &notifications,
    };

    MainWindow window(context);
    QObject::connect(&channel, &InstanceChannel::raiseRequested, &window, [&window] {
        window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        window.show();
        window.raise();
        window.activateWindow();
    });
    QObject::connect(&window, &MainWindow::firstShown, &window,
                     [&context] { AppLifecycle::windowFirstShown(context, [] { return makeSnapshotHost(); }); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, [&context] { AppLifecycle::aboutToQuit(context); });
    // A logout, a shutdown or `kill` quits as closing the window does, without a question (an
    // interrupted download keeps its bytes, as at any quit): the runs' commands end, the
    // engine stops. exit(), not quit(): quit() asks the windows, and a window may ask the user.
    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::received, &app, [] { QCoreApplication::exit(0); });
    window.show();
    return app.exec();
}
