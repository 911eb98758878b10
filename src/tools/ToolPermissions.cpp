/*
 * Reads and writes the user's decision for each tool in the settings file, opened anew at each
 * call, so nothing is cached here. A tool without an entry is one to ask about.
 */
#include "tools/ToolPermissions.h"

#include "core/AppPaths.h"

#include <QSettings>
#include <QUrl>

namespace ToolPermissions {

namespace {

// The tool's name as a settings key: its "/" would make a subgroup.
QString key(const QString &qualifiedName)
{
    // "files/read" gives "toolPermissions/files%2Fread", one flat key in the group.
    return QStringLiteral("toolPermissions/") + QString::fromLatin1(QUrl::toPercentEncoding(qualifiedName));
}

} // namespace

Permission of(const QString &qualifiedName)
{
    const QString value = QSettings(AppPaths::settingsFile(), QSettings::IniFormat).value(key(qualifiedName)).toString();
    if (value == QLatin1String("always"))
        return Permission::Always;
    if (value == QLatin1String("never"))
        return Permission::Never;
    // An unknown or damaged value also ends here, so it never lets a tool run unasked.
    return Permission::Ask;
}

void set(const QString &qualifiedName, Permission permission)
{
    QSettings settings(AppPaths::settingsFile(), QSettings::IniFormat);
    switch (permission) {
    case Permission::Ask:
        // The default is stored as no entry, which of() reads back as Ask.
        settings.remove(key(qualifiedName));
        break;
    case Permission::Always:
        settings.setValue(key(qualifiedName), QStringLiteral("always"));
        break;
    case Permission::Never:
        settings.setValue(key(qualifiedName), QStringLiteral("never"));
        break;
    }
}

QString label(Permission permission)
{
    switch (permission) {
    case Permission::Always:
        return QStringLiteral("Toujours autoriser");
    case Permission::Never:
        return QStringLiteral("Jamais");
    case Permission::Ask:
        break;
    }
    return QStringLiteral("Demander");
}

} // namespace ToolPermissions
