#pragma once

#include <QDBusUnixFileDescriptor>
#include <QObject>

// Keeps the display and the system awake for as long as it lives, through the desktop's
// D-Bus inhibitors: org.freedesktop.ScreenSaver on the session bus and logind's
// "sleep:idle" block lock on the system bus. Best effort: without a bus nothing happens.
// Requests are asynchronous so a slow bus never freezes the window; a lock granted after
// the inhibitor is gone is released at once.
class SleepInhibitor : public QObject
{
    Q_OBJECT
public:
    explicit SleepInhibitor(const QString &reason, QObject *parent = nullptr);
    ~SleepInhibitor() override;

private:
    uint m_screenSaverCookie = 0;
    bool m_hasCookie = false;
    QDBusUnixFileDescriptor m_sleepLock;
};
