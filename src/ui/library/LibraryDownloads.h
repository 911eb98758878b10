#pragma once

#include "catalogue/RemoteModel.h"

#include <QSet>
#include <QWidget>

class InstallControl;
class ModelStore;
class QVBoxLayout;

// The installations under way, at the top of the library's sidebar: each model's name over its
// progress, speed (or reconnection) and cancel button, as its store card shows them. One that
// resumed at launch shows here before the user ever opens the store. One that fails stays,
// saying why, until it is put away ("Masquer"). Hidden while there is none.
class LibraryDownloads : public QWidget
{
    Q_OBJECT
public:
    explicit LibraryDownloads(ModelStore *store, QWidget *parent = nullptr);

    // The ids shown, in order.
    QStringList shownIds() const;
    // The progress of one under way; none for one that failed.
    InstallControl *control(const QString &id) const;

private:
    void rebuild();

    ModelStore *m_store;
    QVBoxLayout *m_column;
    QList<RemoteModel> m_shown;
    QStringList m_ids; // what the blocks show, to rebuild them only when it changes
    QList<InstallControl *> m_controls; // one a block, none for a failed one
    QSet<QString> m_dismissed;
};
