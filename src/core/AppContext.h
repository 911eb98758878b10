#pragma once

class ModelStore;
class EngineManager;
class SkillStore;
class AgentStore;
class AgentRunner;
class AgentScheduler;
class MachinePool;
class MachineSharing;
class ResourceGovernor;
class NotificationCenter;
class DocumentLibrary;
class LocalApi;
class ToolServers;

// The long-lived shared objects, created once by the application entry in this order and
// handed to every screen. Nothing else is global but ResourceGovernor::shared().
struct AppContext
{
    ModelStore *store = nullptr;
    EngineManager *engine = nullptr;
    SkillStore *skills = nullptr;
    AgentStore *agents = nullptr;
    AgentRunner *runner = nullptr;
    // Starts interval agents by themselves; none in the diagnostic modes.
    AgentScheduler *scheduler = nullptr;
    ResourceGovernor *resources = nullptr;
    // "Machines de calcul": the computers this one uses, and the sharing of this one.
    MachinePool *machines = nullptr;
    MachineSharing *sharing = nullptr;
    // The user's document folders and their index ("Documents").
    DocumentLibrary *documents = nullptr;
    // "Serveur local": the models lent to the other applications of this computer.
    LocalApi *localApi = nullptr;
    // "Outils": the MCP servers of mcp.json, started when first needed.
    ToolServers *tools = nullptr;
    // The application notifications (select a tab, show About or Help); the main window
    // is their only observer.
    NotificationCenter *notifications = nullptr;
};
