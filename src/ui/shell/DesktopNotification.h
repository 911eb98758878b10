#pragma once

#include <QString>

// A notification on the desktop (org.freedesktop.Notifications on the session bus), for
// something that waits for the user while Nimbrel's window is not in front. Best effort:
// without a bus or a notification server nothing happens, and nothing waits for an answer.
namespace DesktopNotification {

void post(const QString &summary, const QString &body);

} // namespace DesktopNotification
