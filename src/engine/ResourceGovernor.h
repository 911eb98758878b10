#pragma once

#include <QDBusConnection>
#include <QDateTime>
#include <QObject>

class SleepInhibitor;

// The full-power switch: while at least one inference runs (a chat answer or an agent
// iteration), Nimbrel keeps the display and the system awake. Overlapping inferences are
// counted; the system is released when the last one ends. Main thread only.
class ResourceGovernor : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isActive READ isActive NOTIFY activeChanged)
    Q_PROPERTY(QDateTime startedAt READ startedAt NOTIFY activeChanged)

public:
    static ResourceGovernor &shared();

    static constexpr const char *reason = "Nimbrel — inférence locale à pleine puissance";

    void begin();
    void end();

    bool isActive() const { return m_depth > 0; }
    // Invalid while inactive.
    QDateTime startedAt() const { return m_startedAt; }
    // Whether a keep-awake request is held (or being taken) for the current period.
    bool holdsActivity() const { return m_inhibitor != nullptr; }

    // On the desktop's session and system buses.
    explicit ResourceGovernor(QObject *parent = nullptr);
    ResourceGovernor(const QDBusConnection &session, const QDBusConnection &system, QObject *parent = nullptr);
    ~ResourceGovernor() override;

Q_SIGNALS:
    void activeChanged();

private:
    int m_depth = 0;
    QDateTime m_startedAt;
    QDBusConnection m_session;
    QDBusConnection m_system;
    SleepInhibitor *m_inhibitor = nullptr;
};
