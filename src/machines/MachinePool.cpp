/*
 * Keeps the list of remote machines a model load may use, probes them and opens the local sockets
 * through which the engine reaches them. The list is read from the settings at construction, and
 * each edit is written back and announced. For a load, the enabled entries are probed one after
 * another; forwarders that listen move to a separate thread and stay recorded in m_inUse until
 * closeForwarders. The coroutines hold a QPointer to the pool, because it can be destroyed while
 * they wait.
 */
#include "machines/MachinePool.h"

#include "engine/EngineManager.h"
#include "machines/PairingCode.h"

#include <QPointer>
#include <QRegularExpression>
#include <QThread>

#include <memory>
#include <variant>

MachinePool::MachinePool(QString identity, QObject *parent)
    : QObject(parent)
    , m_identity(identity.isEmpty() ? QString::fromLatin1(MachineLink::newIdentity()) : std::move(identity))
    , m_linkThread(new QThread(this))
{
    m_linkThread->setObjectName(QStringLiteral("machine-links"));
    // Nothing is probed here, so each state starts as Unknown. The stored name lets an unlabelled
    // machine show its own name, not its host, until it answers.
    for (const MachineEntry &entry : MachineSettings::machines())
        m_machines << MachineStatus{entry, MachineForwarder::State::Unknown, MachineInfo{MachineSettings::knownName(entry), {}}};
}

MachinePool::~MachinePool()
{
    closeForwarders();
    // The thread runs only once a load has opened a forwarder; before that both calls return at
    // once. The wait is needed because a QThread must not be destroyed while running.
    m_linkThread->quit(); // the forwarders' deletions are carried out first
    m_linkThread->wait();
}

namespace {

// The entry "Ajouter une machine" makes of what was typed, or why it refuses it.
std::variant<MachineEntry, QString> entryFor(const QString &address, const QString &code)
{
    if (!MachineSettings::splitAddress(address))
        return QStringLiteral("Adresse invalide : indiquez nom-ou-adresse:port.");
    const std::optional<QString> normalized = PairingCode::normalize(code);
    if (!normalized)
        return QStringLiteral("Code d'appariement invalide : recopiez-le tel que l'autre machine l'affiche.");
    // The code is stored regrouped from its normalized form, so the same code typed with other
    // case or dashes gives the same text.
    return MachineEntry{address.trimmed(), PairingCode::grouped(*normalized), true};
}

} // namespace

bool MachinePool::add(const QString &address, const QString &code, QString *problem)
{
    std::variant<MachineEntry, QString> made = entryFor(address, code);
    if (const QString *refusal = std::get_if<QString>(&made)) {
        if (problem)
            *problem = *refusal;
        return false;
    }
    m_machines << MachineStatus{std::get<MachineEntry>(made), MachineForwarder::State::Unknown, MachineInfo{}};
    persist();
    return true;
}

// The arguments are taken by value: the coroutine outlives the call, and references could dangle
// once it is suspended.
QCoro::Task<std::optional<QString>> MachinePool::addChecked(QString address, QString code)
{
    std::variant<MachineEntry, QString> made = entryFor(address, code);
    if (const QString *refusal = std::get_if<QString>(&made))
        co_return *refusal;
    const MachineEntry entry = std::get<MachineEntry>(made);
    QPointer<MachinePool> self(this);
    MachineForwarder forwarder(entry.host(), entry.port(), entry.code, m_identity);
    QCoro::Task<MachineForwarder::State> probing = forwarder.probe();
    const MachineForwarder::State state = co_await std::move(probing);
    // The pool may have gone during the probe, and then no member can be touched; forwarder and
    // entry belong to the coroutine itself.
    if (!self)
        co_return std::nullopt;
    if (state == MachineForwarder::State::CodeRefused)
        co_return QStringLiteral("Code refusé : ce n'est pas le code que l'autre machine affiche. Corrigez-le, "
                                 "puis ajoutez la machine.");
    const bool connected = state == MachineForwarder::State::Connected;
    m_machines << MachineStatus{entry, state, connected ? forwarder.info() : MachineInfo{}};
    persist();
    co_return std::nullopt;
}

void MachinePool::remove(int index)
{
    if (index < 0 || index >= m_machines.size())
        return;
    m_machines.removeAt(index);
    persist();
}

void MachinePool::setEnabled(int index, bool enabled)
{
    // An unchanged value returns early too, so it neither rewrites the file nor emits a signal.
    if (index < 0 || index >= m_machines.size() || m_machines[index].entry.enabled == enabled)
        return;
    m_machines[index].entry.enabled = enabled;
    persist();
}

// Applies a result to the entries equal to `entry` in all fields. One removed or edited while the
// probe ran matches nothing, and the result is dropped. A null `info` leaves the last known
// description in place.
void MachinePool::noteState(const MachineEntry &entry, MachineForwarder::State state, const MachineInfo *info)
{
    bool changed = false;
    bool renamed = false;
    for (MachineStatus &current : m_machines) {
        if (current.entry != entry)
            continue;
        if (current.state != state) {
            current.state = state;
            changed = true;
        }
        if (info && current.info != *info) {
            renamed = renamed || current.info.name != info->name;
            current.info = *info;
            changed = true;
        }
    }
    // The name it gives is kept for the next launch, when it has not answered yet.
    if (renamed)
        save();
    // The name is stored with save(), not persist(), so a new name and a new state together emit
    // one signal; an identical answer emits none.
    if (changed)
        Q_EMIT machinesChanged();
}

void MachinePool::persist()
{
    save();
    Q_EMIT machinesChanged();
}

void MachinePool::save() const
{
    // Both lists are filled in step, since setMachines pairs them by index.
    QList<MachineEntry> entries;
    QStringList names;
    for (const MachineStatus &status : std::as_const(m_machines)) {
        entries << status.entry;
        names << status.info.name;
    }
    MachineSettings::setMachines(entries, names);
}

QCoro::Task<> MachinePool::refresh()
{
    QPointer<MachinePool> self(this);
    // A copy is walked because m_machines may be edited while a probe is awaited, which would
    // invalidate the iteration.
    const MachineStatusList asked = m_machines;
    for (const MachineStatus &status : asked) {
        MachineForwarder forwarder(status.entry.host(), status.entry.port(), status.entry.code, m_identity);
        QCoro::Task<MachineForwarder::State> probing = forwarder.probe();
        const MachineForwarder::State state = co_await std::move(probing);
        if (!self)
            co_return;
        noteState(status.entry, state, state == MachineForwarder::State::Connected ? &forwarder.info() : nullptr);
    }
}

QCoro::Task<QList<RpcWorker>> MachinePool::openForLoad(QStringList *skipped)
{
    QPointer<MachinePool> self(this);
    // Ends the previous set before any probe and advances m_load, so the connections made below
    // capture the new number.
    closeForwarders();
    QList<RpcWorker> workers;
    const MachineStatusList asked = m_machines;
    for (const MachineStatus &status : asked) {
        if (!status.entry.enabled)
            continue;
        auto forwarder = std::make_unique<MachineForwarder>(status.entry.host(), status.entry.port(), status.entry.code, m_identity);
        QCoro::Task<MachineForwarder::State> probing = forwarder->probe();
        const MachineForwarder::State state = co_await std::move(probing);
        if (!self)
            co_return {};
        const bool connected = state == MachineForwarder::State::Connected;
        noteState(status.entry, state, connected ? &forwarder->info() : nullptr);
        // A machine that answered is named from its fresh info, another from what was known
        // before; a label from the settings wins over both.
        const QString name = MachineStatus{status.entry, state, connected ? forwarder->info() : status.info}.name();
        if (!connected || !forwarder->listen()) {
            if (skipped)
                *skipped << QStringLiteral("%1 (%2)").arg(name, state == MachineForwarder::State::Refused
                                                                    ? forwarder->refusal()
                                                                    : MachineForwarder::stateText(state));
            continue;
        }
        RpcWorker worker{forwarder->endpoint(), name};
        // Without reported devices, deviceFree keeps the default RpcWorker gives it; otherwise one
        // figure per device replaces it, in the reported order.
        if (!forwarder->info().devices.isEmpty()) {
            worker.deviceFree.clear();
            for (const MachineDevice &device : forwarder->info().devices)
                worker.deviceFree << device.freeBytes;
        }
        workers << worker;
        // Signals cross from the links' thread: one that arrives after its load was replaced
        // is about that load, not this one.
        connect(forwarder.get(), &MachineForwarder::linkLost, this, [this, entry = status.entry, name, load = m_load] {
            if (load != m_load)
                return;
            noteState(entry, MachineForwarder::State::Unreachable);
            Q_EMIT machineLost(name);
        });
        if (!m_linkThread->isRunning())
            m_linkThread->start();
        // The record is made while the forwarder still lives on this thread. Once released, no
        // smart pointer owns it, and closeForwarders schedules its deletion. moveToThread must be
        // called from the object's current thread.
        m_inUse << InUse{status.entry, forwarder->endpoint(), forwarder.get()};
        forwarder.release()->moveToThread(m_linkThread);
    }
    co_return workers;
}

void MachinePool::serve(EngineManager *engine)
{
    QPointer<MachinePool> self(this);
    // The engine may call this after the pool is gone, hence the QPointer; it then yields no
    // workers.
    engine->setWorkerSource([self](QStringList *skipped) -> QCoro::Task<QList<RpcWorker>> {
        if (!self || self->machines().isEmpty())
            co_return QList<RpcWorker>();
        QCoro::Task<QList<RpcWorker>> opening = self->openForLoad(skipped);
        co_return co_await std::move(opening);
    });
    connect(this, &MachinePool::machineLost, engine, &EngineManager::workerLost);
    // Unloaded, failed or stopped: nothing may reach the machines through this load's sockets.
    connect(engine, &EngineManager::stateChanged, this, [this, engine] {
        const EngineState::Kind kind = engine->state().kind;
        // Loading keeps the sockets just as Running does, because they are opened for the load
        // itself.
        if (kind != EngineState::Kind::Loading && kind != EngineState::Kind::Running && !m_inUse.isEmpty())
            closeForwarders();
    });
}

// Deletion is posted to the forwarders' thread, so this does not wait for it, while the list is
// empty at once. Raising m_load makes late linkLost signals ignored: a link opened under load 1
// compares 1 with 2 and returns.
void MachinePool::closeForwarders()
{
    for (const InUse &used : std::as_const(m_inUse))
        used.forwarder->deleteLater(); // on its own thread
    m_inUse.clear();
    ++m_load;
}

QStringList MachinePool::inUse(const QString &serverLog) const
{
    QStringList lines;
    for (const InUse &used : m_inUse) {
        const MachineStatus *status = nullptr;
        // An entry removed or edited since the load finds no match and is shown with the text for
        // Unknown.
        for (const MachineStatus &candidate : m_machines) {
            if (candidate.entry == used.entry)
                status = &candidate;
        }
        const QString device = deviceThrough(serverLog, used.endpoint);
        lines << QStringLiteral("%1 — %2%3")
                     .arg(used.entry.address,
                          MachineForwarder::stateText(status ? status->state : MachineForwarder::State::Unknown),
                          device.isEmpty() ? QString() : QStringLiteral(", ") + device);
    }
    return lines;
}

QString MachinePool::deviceThrough(const QString &serverLog, const QString &endpoint)
{
    // Captures device, endpoint, total and free memory. "RPC0 : unix:/run/a (24151 MiB, 20000 MiB
    // free)" looked up with "unix:/run/a" gives "RPC0 (20000 Mio libres)". The lazy second group
    // stops before the parenthesis.
    static const QRegularExpression line(QStringLiteral(R"((RPC\d+)\s*:\s*(\S.*?)\s*\((\d+) MiB, (\d+) MiB free\))"));
    QRegularExpressionMatchIterator matches = line.globalMatch(serverLog);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (match.captured(2) == endpoint)
            return QStringLiteral("%1 (%2 Mio libres)").arg(match.captured(1), match.captured(4));
    }
    return {};
}
