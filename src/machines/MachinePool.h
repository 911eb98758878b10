#pragma once

#include "machines/MachineLink.h"
#include "machines/MachineSettings.h"
#include "engine/ServerContract.h"

#include <QCoroTask>
#include <QList>
#include <QObject>

class QThread;

// One computer this Nimbrel may use, and how it answered last.
struct MachineStatus
{
    MachineEntry entry;
    MachineForwarder::State state = MachineForwarder::State::Unknown;
    MachineInfo info; // what it said of itself when it last answered

    // The name the settings give it, else as the machine calls itself, else its host.
    QString name() const
    {
        return !entry.label().isEmpty() ? entry.label() : !info.name.isEmpty() ? info.name : entry.host();
    }

    friend bool operator==(const MachineStatus &, const MachineStatus &) = default;
};

using MachineStatusList = QList<MachineStatus>;

// "Utiliser d'autres ordinateurs": the machines of settings.ini, their state, and, for a model
// load, one local forwarder per machine that answers, whose sockets go to llama-server's
// "--rpc". The forwarders live as long as the load: they close when the model is unloaded, when
// its load fails and when the engine stops. Changes apply at the next load.
class EngineManager;

class MachinePool : public QObject
{
    Q_OBJECT
    Q_PROPERTY(MachineStatusList machines READ machines NOTIFY machinesChanged)

public:
    // `identity` names this computer's end of the links; a random one unless given. It is
    // sent in clear: never the host name or anything else about the user.
    explicit MachinePool(QString identity = {}, QObject *parent = nullptr);
    ~MachinePool() override;

    const MachineStatusList &machines() const { return m_machines; }

    // "Ajouter une machine": false (with the reason) when the address or the code is malformed.
    bool add(const QString &address, const QString &code, QString *problem = nullptr);
    // The same, once the machine has been asked: a code it refuses is not added (the reason
    // says so, to be corrected); one that answers otherwise, or not at all, is added with that
    // state. No value when added.
    QCoro::Task<std::optional<QString>> addChecked(QString address, QString code);
    void remove(int index);
    void setEnabled(int index, bool enabled);
    // Asks every machine how it stands.
    QCoro::Task<> refresh();

    // For a load: forwarders to the enabled machines that answer (the others are skipped and
    // named in `skipped`, "salon (Injoignable)"): their "unix:/path" endpoints, names and
    // free memory, in order. The previous load's forwarders end.
    QCoro::Task<QList<RpcWorker>> openForLoad(QStringList *skipped = nullptr);
    void closeForwarders();
    // Gives `engine` this pool's machines at each load, tells it when one goes away, and closes
    // the forwarders when the engine no longer loads or runs a model.
    void serve(EngineManager *engine);
    // The machines of the current load, one line each for the smoke report:
    // "host:port — Connectée, RPC0 (24151 Mio libres)", the devices read from the server's log.
    QStringList inUse(const QString &serverLog) const;
    // From llama-server's device list ("RPC0 : unix:/run/user/1000/nimbrel/link-7-1 (24151 MiB,
    // 24151 MiB free)"): the device served through the forwarder at `endpoint`,
    // "RPC0 (24151 Mio libres)"; empty when none.
    static QString deviceThrough(const QString &serverLog, const QString &endpoint);

Q_SIGNALS:
    void machinesChanged();
    // A machine of the current load went away; it is marked "Injoignable".
    void machineLost(const QString &name);

private:
    // Writes the machines to settings.ini (with the names they gave), then says they changed.
    void persist();
    void save() const;
    void noteState(const MachineEntry &entry, MachineForwarder::State state, const MachineInfo *info = nullptr);

    QString m_identity;
    MachineStatusList m_machines;
    // The forwarders of the current load carry every layer's traffic on a thread of their own:
    // the window's work (a streamed answer being laid out) never holds them back.
    QThread *m_linkThread;
    struct InUse
    {
        MachineEntry entry;
        QString endpoint;
        MachineForwarder *forwarder = nullptr; // lives on m_linkThread
    };
    QList<InUse> m_inUse; // in the order of "--rpc"
    quint64 m_load = 0;   // which set of forwarders is current
};
