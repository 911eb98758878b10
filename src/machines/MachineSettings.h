#pragma once

#include <QList>
#include <QString>

// The computers a Nimbrel uses and how it shares its own, in settings.ini so that a script can
// write them: group "machines", one sub-group per machine with "address" (host:port), "code"
// and "enabled" (true/false); "sharing/atStartup" and "sharing/listen" (address:port). The
// file is made readable by its owner only while it holds a code.
struct MachineEntry
{
    QString address; // host:port
    QString code;    // the pairing code, as the sharing computer shows it
    bool enabled = true;
    // The sub-group it was read from: a name a script gave ("salon"), or "machine<N>" for one
    // added from the screen; empty for one added in this session.
    QString group = {};

    // The name a script gave it, else empty.
    QString label() const;
    // The label, else the host part.
    QString name() const;
    QString host() const;
    quint16 port() const;

    friend bool operator==(const MachineEntry &, const MachineEntry &) = default;
};

namespace MachineSettings {

inline constexpr quint16 defaultPort = 50052;

// Makes settings.ini readable by its owner only before anything is written to it: creates it
// empty with that mode when it is missing (QSettings then keeps the mode of the file it
// replaces), and tightens it when it is open to others (a script wrote it), saying so on the
// terminal. True when it had to tighten it.
bool keepPrivate();
QString tightenedNotice(const QString &path);

QList<MachineEntry> machines();
// `names`, in the same order, are what each machine called itself when it last answered (empty
// when unknown): kept so that a machine has its name after a relaunch, before it answers again.
void setMachines(const QList<MachineEntry> &machines, const QStringList &names = {});
// The name kept for a machine read by machines(); empty when none.
QString knownName(const MachineEntry &entry);

bool sharesAtStartup();
void setSharesAtStartup(bool shares);
// Where sharing listens: "0.0.0.0:50052" unless chosen.
QString listenAddress();
void setListenAddress(const QString &address);

// "host:port" → {host, port}; a missing port is the default one. No value when malformed.
std::optional<std::pair<QString, quint16>> splitAddress(const QString &address);

} // namespace MachineSettings
