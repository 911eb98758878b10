#pragma once

#include "catalogue/LocalModel.h"

#include <QObject>
#include <QPointer>

class EngineManager;
class ModelStore;

// The library screen's state: the filter, the selection and what follows from them. It owns
// no data; everything listed comes from ModelStore::installed. Tests drive it without widgets.
class LibraryModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(QString selection READ selection NOTIFY selectionChanged)
public:
    LibraryModel(ModelStore *store, EngineManager *engine, QObject *parent = nullptr);

    QString query() const { return m_query; }
    void setQuery(const QString &query);
    // The selected model's id; empty when none is selected.
    QString selection() const { return m_selection; }
    void select(const QString &id);

    LocalModelList installed() const;
    LocalModelList filtered() const { return filter(installed(), m_query); }
    // The model the detail area shows: the first installed entry with the selected id.
    std::optional<LocalModel> selectedModel() const;
    QString activeModelID() const;
    // Every installed file counts, also those the filter hides.
    qint64 totalSize() const;
    QString subtitle() const { return subtitle(int(installed().size())); }

    // Stops the engine first when it holds this model, then removes the repository.
    void remove(const LocalModel &model);
    // NIMBREL_OPEN_FIRST_MODEL: exactly "1" selects the first installed model when nothing
    // is selected yet.
    void openFirstIfRequested(const QString &value);

    // Entries whose friendly name, author or quantisation label contains the trimmed query,
    // ignoring case; all of them for a blank query.
    static LocalModelList filter(const LocalModelList &models, const QString &query);
    static QString subtitle(int count);

Q_SIGNALS:
    void queryChanged();
    void selectionChanged();
    // The list, the counts or the active mark may have changed.
    void listChanged();

private:
    void onInstalledChanged();

    QPointer<ModelStore> m_store;
    QPointer<EngineManager> m_engine;
    QString m_query;
    QString m_selection;
};
