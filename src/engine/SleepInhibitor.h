#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>

// Keeps the display awake and the system from idling into sleep for as long as it lives,
// through the desktop's D-Bus inhibitors: the xdg-desktop-portal Inhibit interface (suspend
// and idle) when a portal answers, otherwise org.freedesktop.ScreenSaver on the session bus
// plus logind's "idle" block lock on the system bus. Never logind's "sleep" lock: that one
// also refuses a suspend the user asks for. Best effort: without a bus nothing happens.
// Requests are asynchronous so a slow bus never freezes the window; an inhibition granted
// after the inhibitor is gone is released at once.
class SleepInhibitor : public QObject
{
    Q_OBJECT
public:
    SleepInhibitor(const QString &reason, const QDBusConnection &session, const QDBusConnection &system,
                   QObject *parent = nullptr);
    ~SleepInhibitor() override;

    // The portal's flags: suspend (4) and idle (8).
    static constexpr uint portalFlags = 4 | 8;

private:
    void inhibitThroughScreenSaverAndLogind();

    QString m_reason;
    QDBusConnection m_session;
    QDBusConnection m_system;
    QDBusObjectPath m_portalRequest;
    uint m_screenSaverCookie = 0;
    bool m_hasCookie = false;
    QDBusUnixFileDescriptor m_idleLock;
};
