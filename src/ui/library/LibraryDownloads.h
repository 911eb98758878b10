#pragma once

#include <QWidget>

class InstallControl;
class ModelStore;
class QVBoxLayout;

// The installations under way, at the top of the library's sidebar: each model's name over its
// progress, speed (or reconnection) and cancel button, as its store card shows them. One that
// resumed at launch shows here before the user ever opens the store. Hidden while none runs.
class LibraryDownloads : public QWidget
{
    Q_OBJECT
public:
    explicit LibraryDownloads(ModelStore *store, QWidget *parent = nullptr);

    // The ids shown, in order.
    QStringList shownIds() const { return m_ids; }
    InstallControl *control(const QString &id) const;

private:
    void rebuild();

    ModelStore *m_store;
    QVBoxLayout *m_column;
    QStringList m_ids;
    QList<InstallControl *> m_controls;
};
