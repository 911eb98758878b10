#include "ui/library/LibraryDownloads.h"

#include "catalogue/ModelStore.h"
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
    rebuild();
}

InstallControl *LibraryDownloads::control(const QString &id) const
{
    const qsizetype index = m_ids.indexOf(id);
    return index >= 0 ? m_controls.at(index) : nullptr;
}

void LibraryDownloads::rebuild()
{
    QStringList ids;
    for (const RemoteModel &model : m_store->installing())
        ids << model.id;
    setVisible(!ids.isEmpty());
    if (ids == m_ids)
        return; // each control follows its progress on its own
    m_ids = ids;
    m_controls.clear();
    while (QLayoutItem *item = m_column->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater(); // its cancel button may be what led here
        }
        delete item;
    }
    for (const RemoteModel &model : m_store->installing()) {
        auto *block = new QWidget;
        auto *column = new QVBoxLayout(block);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(Space::s);
        LocalModel named;
        named.displayName = model.displayName();
        auto *name = new ElidedLabel(named.friendlyName(), {Type::callout, Type::semibold});
        name->setToolTip(model.id);
        column->addWidget(name);
        auto *control = new InstallControl(QStringLiteral("Installé"), QStringLiteral("Installer"));
        const QString id = model.id;
        ModelStore *store = m_store;
        connect(control, &InstallControl::cancelRequested, store, [store, id] { store->cancelDownload(id); });
        const auto follow = [control, store, id] { control->follow(store, id, false); };
        for (auto signal : {&ModelStore::downloadingChanged, &ModelStore::downloadSpeedChanged})
            connect(store, signal, control, follow);
        follow();
        column->addWidget(control);
        m_column->addWidget(block);
        m_controls << control;
    }
}
