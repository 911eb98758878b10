/*
 * Reads and writes the machine list and the sharing options in one INI file, and parses the
 * addresses found there. Each access opens a fresh QSettings through settings(), which first
 * checks the file's permissions, because pairing codes are stored in it. Machines are read one
 * sub-group at a time and written back as a whole, with generated group names kept apart from
 * those a script chose.
 */
#include "machines/MachineSettings.h"

#include "core/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Going through here is what keeps the file private: the permission check comes before QSettings
// can create or write it.
QSettings settings()
{
    MachineSettings::keepPrivate();
    return QSettings(AppPaths::settingsFile(), QSettings::IniFormat);
}

// The sub-groups Nimbrel names itself.
bool isGenerated(const QString &group)
{
    // "machine12" counts as generated; "machine" or "machine1b" does not, and is kept as a label.
    static const QRegularExpression generated(QStringLiteral(R"(^machine\d+$)"));
    return generated.match(group).hasMatch();
}

} // namespace

QString MachineEntry::label() const
{
    return isGenerated(group) ? QString() : group;
}

QString MachineEntry::name() const
{
    const QString given = label();
    return given.isEmpty() ? host() : given;
}

QString MachineEntry::host() const
{
    const auto split = MachineSettings::splitAddress(address);
    return split ? split->first : address;
}

quint16 MachineEntry::port() const
{
    const auto split = MachineSettings::splitAddress(address);
    // 0 marks a malformed address, since splitAddress refuses port 0.
    return split ? split->second : 0;
}

namespace MachineSettings {

bool keepPrivate()
{
    const QByteArray path = QFile::encodeName(AppPaths::settingsFile());
    // open() creates the file but not its parent folders.
    QDir().mkpath(QFileInfo(AppPaths::settingsFile()).absolutePath());
    // Created with its final mode in one step: there is no moment it is open to others.
    const int created = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL makes this succeed only when the file was missing; an existing one goes on to the
    // mode check below.
    if (created >= 0) {
        ::close(created);
        return false;
    }
    struct stat status;
    // 077 selects the group and other bits: 0644 leaves 044 and is tightened, 0600 leaves 0 and is
    // left alone. A failed stat also returns false.
    if (::stat(path.constData(), &status) != 0 || (status.st_mode & 077) == 0)
        return false;
    if (::chmod(path.constData(), 0600) != 0)
        return false;
    std::fputs(tightenedNotice(AppPaths::settingsFile()).toLocal8Bit().constData(), stderr);
    return true;
}

QString tightenedNotice(const QString &path)
{
    return QStringLiteral("%1 était lisible par d'autres comptes ; il ne l'est plus : il contient les codes d'appariement.\n").arg(path);
}

std::optional<std::pair<QString, quint16>> splitAddress(const QString &address)
{
    // "host", "host:port", "[v6]:port".
    static const QRegularExpression form(QStringLiteral(R"(^\s*(\[[0-9A-Fa-f:.]+\]|[^\s:\[\]]+)(?::(\d{1,5}))?\s*$)"));
    const QRegularExpressionMatch match = form.match(address);
    if (!match.hasMatch())
        return std::nullopt;
    QString host = match.captured(1);
    // Brackets only separate an IPv6 address from its port: "[::1]:6000" gives "::1" and 6000. A
    // bare "::1" does not match the form, as an unbracketed host may hold no colon.
    if (host.startsWith(u'['))
        host = host.mid(1, host.size() - 2);
    const uint port = match.captured(2).isEmpty() ? defaultPort : match.captured(2).toUInt();
    // Five digits reach 99999, so the range is checked before the cast to quint16, where 70000
    // would wrap to 4464.
    if (port == 0 || port > 65535)
        return std::nullopt;
    return std::pair(host, quint16(port));
}

QList<MachineEntry> machines()
{
    QSettings file = settings();
    file.beginGroup(QStringLiteral("machines"));
    QList<MachineEntry> found;
    for (const QString &group : file.childGroups()) {
        file.beginGroup(group);
        // A missing "enabled" counts as true, so a script need only write the address and the
        // code.
        MachineEntry entry{file.value(QStringLiteral("address")).toString(), file.value(QStringLiteral("code")).toString(),
                           file.value(QStringLiteral("enabled"), true).toBool(), group};
        file.endGroup();
        if (splitAddress(entry.address))
            found << entry;
    }
    return found;
}

QString knownName(const MachineEntry &entry)
{
    // An entry added in this session has no sub-group yet, so there is no stored name to look up.
    if (entry.group.isEmpty())
        return {};
    // Bounded as a name a machine gives is: the file may have been edited by hand.
    return settings().value(QStringLiteral("machines/%1/name").arg(entry.group)).toString().left(200);
}

void setMachines(const QList<MachineEntry> &machines, const QStringList &names)
{
    {
        QSettings file = settings();
        // The whole group is cleared first, so removed machines and old numbering do not linger.
        file.remove(QStringLiteral("machines"));
        file.beginGroup(QStringLiteral("machines"));
        // Each machine under the name a script gave it, so that it stays; the others under
        // "machine<N>", which no such name can be.
        int n = 0;
        for (qsizetype i = 0; i < machines.size(); ++i) {
            const MachineEntry &entry = machines[i];
            // Numbers are given afresh in list order: groups "machine3", "salon" and empty are
            // written as "machine1", "salon" and "machine2".
            file.beginGroup(entry.label().isEmpty() ? QStringLiteral("machine%1").arg(++n) : entry.label());
            file.setValue(QStringLiteral("address"), entry.address);
            file.setValue(QStringLiteral("code"), entry.code);
            file.setValue(QStringLiteral("enabled"), entry.enabled);
            // value(i) gives an empty string past the end, so `names` may be shorter than
            // `machines` or left out.
            if (!names.value(i).isEmpty())
                file.setValue(QStringLiteral("name"), names.value(i));
            file.endGroup();
        }
        file.endGroup();
        file.sync();
    }
}

bool sharesAtStartup()
{
    return settings().value(QStringLiteral("sharing/atStartup"), false).toBool();
}

void setSharesAtStartup(bool shares)
{
    // The temporary QSettings is destroyed at the end of this statement, which writes the change
    // out.
    settings().setValue(QStringLiteral("sharing/atStartup"), shares);
}

QString listenAddress()
{
    // The fallback listens on all IPv4 interfaces; a stored value is returned as written, without
    // being parsed here.
    return settings().value(QStringLiteral("sharing/listen"), QStringLiteral("0.0.0.0:%1").arg(defaultPort)).toString();
}

void setListenAddress(const QString &address)
{
    settings().setValue(QStringLiteral("sharing/listen"), address);
}

} // namespace MachineSettings
