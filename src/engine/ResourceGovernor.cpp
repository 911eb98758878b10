/*
 * Counts overlapping inferences and holds one SleepInhibitor from the first begin to the matching
 * last end.
 */
#include "engine/ResourceGovernor.h"

#include "engine/SleepInhibitor.h"

ResourceGovernor &ResourceGovernor::shared()
{
    // Never deleted, so the destructor does not run for this instance.
    static ResourceGovernor *instance = new ResourceGovernor;
    return *instance;
}

ResourceGovernor::ResourceGovernor(QObject *parent)
    : ResourceGovernor(QDBusConnection::sessionBus(), QDBusConnection::systemBus(), parent)
{
}

ResourceGovernor::ResourceGovernor(const QDBusConnection &session, const QDBusConnection &system, QObject *parent)
    : QObject(parent)
    , m_session(session)
    , m_system(system)
{
}

ResourceGovernor::~ResourceGovernor()
{
    delete m_inhibitor;
}

void ResourceGovernor::begin()
{
    // Only the step from 0 to 1 goes on; activeChanged comes last, so listeners read the new
    // state.
    if (m_depth++ > 0)
        return;
    m_startedAt = QDateTime::currentDateTime();
    m_inhibitor = new SleepInhibitor(QString::fromUtf8(reason), m_session, m_system);
    Q_EMIT activeChanged();
}

void ResourceGovernor::end()
{
    // An end without a begin is ignored, which keeps the depth from going negative.
    if (m_depth == 0 || --m_depth > 0)
        return;
    delete m_inhibitor;
    m_inhibitor = nullptr;
    m_startedAt = QDateTime();
    Q_EMIT activeChanged();
}
