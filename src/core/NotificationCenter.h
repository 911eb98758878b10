#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

// The application-wide messages through which menus and screens ask the main window to
// change tab, open a model or show a sheet. One instance is created by the application entry and handed
// to every screen through AppContext; observers connect to `posted` and filter by name.
// Posting and observing happen on the main thread.
class NotificationCenter : public QObject
{
    Q_OBJECT
public:
    // Notification names; the strings are what observers compare.
    static inline const QString selectTab = QStringLiteral("Nimbrel.selectTab");
    static inline const QString showAbout = QStringLiteral("Nimbrel.showAbout");
    static inline const QString showHelp = QStringLiteral("Nimbrel.showHelp");
    // The "Documents" sheet: the folders the models answer from.
    static inline const QString showDocuments = QStringLiteral("Nimbrel.showDocuments");
    static inline const QString showLocalApi = QStringLiteral("Nimbrel.showLocalApi");
    // The "Outils" sheet: the MCP servers conversations and agents may call.
    static inline const QString showTools = QStringLiteral("Nimbrel.showTools");
    // Opens an installed model in "Mes modèles"; the object is its repository id (a text).
    static inline const QString openModel = QStringLiteral("Nimbrel.openModel");

    using QObject::QObject;

    void post(const QString &name, const QVariant &object = {});

    // The tab index carried by a select-tab notification: only an integer counts (a text
    // such as "2", a floating-point number or no object at all gives nothing).
    static std::optional<int> tabIndex(const QVariant &object);

Q_SIGNALS:
    void posted(const QString &name, const QVariant &object);
};
