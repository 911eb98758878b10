/*
 * Offers the removable files of a repository as choices, lets a menu pick one and carries it out.
 * ask() joins the two halves, choices() and apply(), which can also be called without a menu.
 */
#include "ui/store/StoreActions.h"

#include "catalogue/ModelStore.h"
#include "catalogue/RemoteModel.h"
#include "core/NotificationCenter.h"
#include "engine/EngineManager.h"

#include <QMenu>
#include <QWidget>

namespace StoreActions {

QList<Choice> choices(const AppContext &context, const QString &id)
{
    if (!context.store)
        return {};
    const LocalModelList files = context.store->installedFiles(id);
    QList<Choice> list;
    for (const LocalModel &entry : files) {
        // A sibling made of the bare file name is enough to read the quantisation from it; the
        // entry's own label steps in when the name tells none.
        const QString quant = RemoteModel::quantisation(RemoteModel::Sibling{entry.fileName, std::nullopt, {}});
        QStringList what{quant.isEmpty() ? entry.quantLabel() : quant};
        // An unknown size of 0 leaves the label without its second part.
        if (entry.fileSize > 0)
            what << entry.sizeLabel();
        list << Choice{QStringLiteral("Supprimer ") + what.join(QStringLiteral(" · ")), entry, false};
    }
    // With a single file, "all" would repeat the choice above it. The first entry stands in for
    // the repository.
    if (files.size() > 1)
        list << Choice{QStringLiteral("Supprimer tous les fichiers"), files.first(), true};
    return list;
}

void apply(const AppContext &context, const Choice &choice)
{
    if (!context.store)
        return;
    // A model loaded or loading must not lose its file under the server.
    if (EngineManager *engine = context.engine) {
        // Both ids count: the requested one covers a model that is still loading. The stop has to
        // precede the removal.
        if (engine->activeModelID() == choice.entry.id || engine->requestedModelID() == choice.entry.id)
            engine->stop();
    }
    if (choice.all)
        context.store->remove(choice.entry);
    else
        context.store->removeFile(choice.entry);
}

void ask(QWidget *anchor, const AppContext &context, const QString &id)
{
    const QList<Choice> list = choices(context, id);
    if (list.isEmpty())
        return;
    QMenu menu(anchor);
    QList<QAction *> actions;
    for (const Choice &choice : list)
        actions << menu.addAction(choice.text);
    const QAction *picked = menu.exec(anchor->mapToGlobal(QPoint(0, anchor->height())));
    // exec() returns null when the menu is dismissed; that is not in the list, so the index is -1
    // and nothing is removed. Actions and choices share their order.
    if (const qsizetype index = actions.indexOf(picked); index >= 0)
        apply(context, list.at(index));
}

void openChat(const AppContext &context, const QString &id)
{
    if (context.notifications)
        context.notifications->post(NotificationCenter::openModel, id);
}

} // namespace StoreActions
