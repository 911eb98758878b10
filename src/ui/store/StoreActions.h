#pragma once

#include "catalogue/LocalModel.h"
#include "core/AppContext.h"

#include <QList>
#include <QString>

class QWidget;

// What the store does with an installed repository: open it for a chat, or remove one of
// its installed files, or all of them.
namespace StoreActions {

struct Choice
{
    QString text;      // "Supprimer Q4_K_M · 491 Mo", "Supprimer tous les fichiers"
    LocalModel entry;
    bool all = false;  // the whole repository
};

// One choice per installed file of `id`, then "all" when there are several.
QList<Choice> choices(const AppContext &context, const QString &id);
// Stops the engine first when it holds the repository, then removes.
void apply(const AppContext &context, const Choice &choice);
// The choices as a menu under `anchor`; the one picked is applied.
void ask(QWidget *anchor, const AppContext &context, const QString &id);

// "Discuter": the model opens in "Mes modèles".
void openChat(const AppContext &context, const QString &id);

} // namespace StoreActions
