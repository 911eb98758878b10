#pragma once

#include <QString>

// Where the sharing worker and the forwarders in front of llama-server put their Unix sockets:
// $XDG_RUNTIME_DIR/nimbrel/, or, without a usable runtime folder, a folder of this process's
// own made under the temporary folder by mkdtemp. Only the user enters it (0700, owned by the
// user, a real folder and not a link), so no other account of the computer reaches a socket in
// it, whatever the socket's own mode.
namespace SocketFolder {

// The folder, created when absent and checked at every call; empty (and `problem`, in French)
// when none can be had.
QString path(QString *problem = nullptr);
// A path in the folder that this process has not handed out before: "<folder>/<kind>-<pid>-<n>".
// Empty (and `problem`) when there is no folder.
QString newSocket(const QString &kind, QString *problem = nullptr);
// Whether `directory` is a folder that only this user enters: not a link, owned by this user,
// no access for the group or others.
bool isPrivate(const QString &directory);

} // namespace SocketFolder
