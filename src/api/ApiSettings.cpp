/*
 * Reads and writes the local API's settings and its key in one group of the INI file, and turns a
 * listen argument into settings. load(), save(), key() and renewKey() each open a QSettings of
 * their own, and what they set is written out when it is destroyed. load() corrects a port or
 * delay out of range, save() stores them unchecked, and neither touches bindAddress or the key.
 */
#include "api/ApiSettings.h"

#include "core/AppPaths.h"
#include "machines/MachineSettings.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QSettings>

namespace {

QSettings settings()
{
    MachineSettings::keepPrivate();
    return QSettings(AppPaths::settingsFile(), QSettings::IniFormat);
}

const QString group = QStringLiteral("localApi");

} // namespace

QString LocalApiSettings::listenHost() const
{
    if (!bindAddress.isEmpty())
        return bindAddress;
    return network ? QStringLiteral("0.0.0.0") : QStringLiteral("127.0.0.1");
}

QString LocalApiSettings::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/v1").arg(port);
}

namespace ApiSettings {

LocalApiSettings load()
{
    QSettings s = settings();
    s.beginGroup(group);
    LocalApiSettings result;
    result.enabled = s.value(QStringLiteral("enabled"), false).toBool();
    const int port = s.value(QStringLiteral("port"), LocalApiSettings::defaultPort).toInt();
    // Text that is no number reads as 0, so "abc", 0 and 70000 alike fall back to 8470.
    result.port = port > 0 && port < 65536 ? port : LocalApiSettings::defaultPort;
    result.network = s.value(QStringLiteral("network"), false).toBool();
    result.allowModelSwitch = s.value(QStringLiteral("allowModelSwitch"), true).toBool();
    const int minutes = s.value(QStringLiteral("unloadAfterMinutes"), 15).toInt();
    result.unloadAfterMinutes = minutes > 0 ? minutes : 15;
    result.origins = s.value(QStringLiteral("origins")).toStringList();
    result.origins.removeAll(QString());
    return result;
}

void save(const LocalApiSettings &value)
{
    QSettings s = settings();
    s.beginGroup(group);
    s.setValue(QStringLiteral("enabled"), value.enabled);
    s.setValue(QStringLiteral("port"), value.port);
    s.setValue(QStringLiteral("network"), value.network);
    s.setValue(QStringLiteral("allowModelSwitch"), value.allowModelSwitch);
    s.setValue(QStringLiteral("unloadAfterMinutes"), value.unloadAfterMinutes);
    s.setValue(QStringLiteral("origins"), value.origins);
}

QString generateKey()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    // The 32 bytes become 43 characters without padding, 47 with the prefix, well above the 16
    // that key() asks of a stored one.
    return QStringLiteral("nmb-")
           + QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString key()
{
    QSettings s = settings();
    const QString existing = s.value(group + QStringLiteral("/key")).toString();
    if (existing.size() >= 16)
        return existing;
    const QString made = generateKey();
    s.setValue(group + QStringLiteral("/key"), made);
    return made;
}

QString renewKey()
{
    const QString made = generateKey();
    settings().setValue(group + QStringLiteral("/key"), made);
    return made;
}

bool applyListen(const QString &listen, LocalApiSettings *settings)
{
    // The last colon is the one before the port, since an IPv6 address has its own: "[::1]:8470"
    // gives port 8470 and, once the brackets are off, host "::1".
    const qsizetype colon = listen.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    bool ok = false;
    const int port = listen.mid(colon + 1).toInt(&ok);
    QString host = listen.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    const QHostAddress address(host);
    if (!ok || port <= 0 || port > 65535 || (address.isNull() && host != QLatin1String("localhost")))
        return false;
    settings->port = port;
    settings->network = !address.isNull() && !address.isLoopback();
    settings->bindAddress = address.isNull() ? QStringLiteral("127.0.0.1") : address.toString();
    return true;
}

} // namespace ApiSettings
