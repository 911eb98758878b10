/*
 * Keeps a column of blocks in step with the store, one for each installation under way or failed.
 * A store signal leads to rebuild(), which works out the new list, compares its keys with those on
 * screen and replaces the blocks only when they differ. Failures are carried over from the
 * previous list, so only a model already shown here can appear as failed. m_shown and m_controls
 * run in parallel, and control() relies on their indexes matching.
 */
#include "ui/library/LibraryDownloads.h"

#include "catalogue/ModelStore.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/ListElements.h"
#include "ui/store/InstallControl.h"

#include <QVBoxLayout>

LibraryDownloads::LibraryDownloads(ModelStore *store, QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_column(new QVBoxLayout(this))
{
    m_column->setContentsMargins(Space::xl, 0, Space::xl, Space::m);
    m_column->setSpacing(Space::ml);
    connect(store, &ModelStore::activeInstallsChanged, this, &LibraryDownloads::rebuild);
    connect(store, &ModelStore::downloadErrorChanged, this, &LibraryDownloads::rebuild);
    rebuild();
}

QStringList LibraryDownloads::shownIds() const
{
    QStringList ids;
    for (const RemoteModel &model : m_shown)
        ids << model.id;
    return ids;
}

InstallControl *LibraryDownloads::control(const QString &id) const
{
    const QStringList ids = shownIds();
    const qsizetype index = ids.indexOf(id);
    // Null for an id that is not shown, and also for a failed one, whose slot holds a null
    // pointer.
    return index >= 0 ? m_controls.at(index) : nullptr;
}

void LibraryDownloads::rebuild()
{
    // Those under way, then those that failed here, until the user puts them away (the store
    // says why too): a download that fails does not vanish without a word.
    QList<RemoteModel> shown = m_store->installing();
    // The error must be recorded by the time of the rebuild that finds the model gone from
    // installing(): once dropped from m_shown, it is not brought back by a later error alone.
    for (const RemoteModel &model : std::as_const(m_shown)) {
        if (!listsRepository(shown, model.id) && m_store->downloadError().contains(model.id) && !m_dismissed.contains(model.id))
            shown << model;
    }
    QStringList ids;
    // The suffix makes a failure change the key though the id stays the same: "a" becomes
    // "a\nfailed", so the progress block is replaced by the failure block.
    for (const RemoteModel &model : std::as_const(shown))
        ids << model.id + (m_store->activeInstalls().contains(model.id) ? QString() : QStringLiteral("\nfailed"));
    setVisible(!shown.isEmpty());
    if (ids == m_ids)
        return; // each control follows its progress on its own
    m_ids = ids;
    m_shown = shown;
    m_controls.clear();
    while (QLayoutItem *item = m_column->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater(); // its cancel button may be what led here
        }
        // takeAt() hands over the layout item, and deleting it does not delete its widget; both
        // need their own disposal.
        delete item;
    }
    for (const RemoteModel &model : std::as_const(shown)) {
        const QString id = model.id;
        ModelStore *store = m_store;
        auto *block = new QWidget;
        auto *column = new QVBoxLayout(block);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(Space::s);
        // Filled with a display name only, to borrow LocalModel's friendlyName().
        LocalModel named;
        named.displayName = model.displayName();
        auto *top = plainRow(Space::s);
        auto *name = new ElidedLabel(named.friendlyName(), {Type::callout, Type::semibold});
        name->setToolTip(id);
        top->addWidget(name, 1);
        column->addLayout(top);
        if (!store->activeInstalls().contains(id)) {
            auto *dismiss = NimbrelButton::iconButton(QStringLiteral("xmark"), 20, QStringLiteral("Masquer"));
            connect(dismiss, &QAbstractButton::clicked, this, [this, id] {
                // Recorded before rebuilding, so the carry-over test above leaves this id out.
                m_dismissed.insert(id);
                rebuild();
            });
            top->addWidget(dismiss);
            auto *failure = new NoteLine(QStringLiteral("exclamationmark.triangle.fill"), NimbrelTheme::coral());
            failure->label()->setText(QStringLiteral("Téléchargement échoué : ") + store->downloadError().value(id));
            column->addWidget(failure);
            m_column->addWidget(block);
            // Holds the place of this block, so that later indexes still match m_shown.
            m_controls << nullptr;
            continue;
        }
        m_dismissed.remove(id); // tried again: a new failure shows again
        auto *control = new InstallControl(QStringLiteral("Installé"), QStringLiteral("Installer"));
        connect(control, &InstallControl::cancelRequested, store, [store, id] { store->cancelDownload(id); });
        const auto follow = [control, store, id] { control->follow(store, id, false); };
        // With the control as context, the connections end when it is destroyed and a replaced
        // block is no longer updated. The direct call below fills it before the first signal.
        for (auto signal : {&ModelStore::downloadingChanged, &ModelStore::downloadSpeedChanged})
            connect(store, signal, control, follow);
        follow();
        column->addWidget(control);
        m_column->addWidget(block);
        m_controls << control;
    }
}
