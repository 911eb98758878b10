#pragma once

#include <QString>

// What the user decided for each tool, by its "server/tool" name, kept in settings.ini: run it
// without asking, ask each time (the default), or never.
namespace ToolPermissions {

enum class Permission { Ask, Always, Never };

Permission of(const QString &qualifiedName);
void set(const QString &qualifiedName, Permission permission);
// "Toujours autoriser", "Demander", "Jamais".
QString label(Permission permission);

} // namespace ToolPermissions
