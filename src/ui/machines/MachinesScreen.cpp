/*
 * Passes the sheet's actions to the pool and the sharing service, checking each pointer first, and
 * keeps the listening address and the startup choice in MachineSettings. The two coroutines follow
 * one pattern: set a busy flag, signal it, await the pool, then clear the flag and signal again.
 * The flag also turns away a second call.
 */
#include "ui/machines/MachinesScreen.h"

#include "machines/MachinePool.h"
#include "machines/MachineSettings.h"
#include "machines/MachineSharing.h"

MachinesScreen::MachinesScreen(MachinePool *pool, MachineSharing *sharing, QObject *parent)
    : QObject(parent)
    , m_pool(pool)
    , m_sharing(sharing)
{
}

void MachinesScreen::setSharing(bool on)
{
    // Asking for the state already in force does nothing, so a running share is not started again.
    if (!m_sharing || on == m_sharing->isSharing())
        return;
    if (on)
        m_sharing->start(MachineSettings::listenAddress());
    else
        m_sharing->stop();
}

QString MachinesScreen::codeToCopy() const
{
    return m_sharing ? m_sharing->code() : QString();
}

QString MachinesScreen::listenAddress()
{
    return MachineSettings::listenAddress();
}

void MachinesScreen::setListenAddress(const QString &address)
{
    const QString trimmed = address.trimmed();
    MachineSettings::setListenAddress(trimmed.isEmpty() ? QStringLiteral("0.0.0.0:%1").arg(MachineSettings::defaultPort)
                                                        : trimmed);
}

bool MachinesScreen::sharesAtStartup()
{
    return MachineSettings::sharesAtStartup();
}

void MachinesScreen::setSharesAtStartup(bool shares)
{
    MachineSettings::setSharesAtStartup(shares);
}

QCoro::Task<bool> MachinesScreen::addMachine(QString address, QString code)
{
    if (!m_pool || m_adding)
        co_return false;
    // This object can be destroyed during the wait, so self is checked before any member is
    // touched again.
    QPointer<MachinesScreen> self(this);
    m_adding = true;
    Q_EMIT addingChanged();
    QCoro::Task<std::optional<QString>> adding = m_pool->addChecked(address, code);
    const std::optional<QString> problem = co_await std::move(adding);
    if (!self)
        co_return false;
    m_adding = false;
    // Set before addingChanged, so that listeners told the wait is over already find its outcome.
    setAddProblem(problem.value_or(QString()));
    Q_EMIT addingChanged();
    co_return !problem;
}

void MachinesScreen::setAddProblem(const QString &problem)
{
    if (m_addProblem == problem)
        return;
    m_addProblem = problem;
    Q_EMIT addProblemChanged();
}

QCoro::Task<> MachinesScreen::verify()
{
    if (!m_pool || m_checking)
        co_return;
    QPointer<MachinesScreen> self(this);
    m_checking = true;
    Q_EMIT checkingChanged();
    QCoro::Task<> asking = m_pool->refresh();
    co_await std::move(asking);
    if (!self)
        co_return;
    m_checking = false;
    Q_EMIT checkingChanged();
}

QString MachinesScreen::stateText(MachineForwarder::State state)
{
    return state == MachineForwarder::State::Unknown ? QStringLiteral("Non vérifiée") : MachineForwarder::stateText(state);
}
