/*
 * Keeps the library screen's filter and selection and derives the rest on demand from the model
 * store and the engine. Changes in either source are relayed as listChanged, on which views read
 * the lists again. Removal runs in a fixed order: engine, store, then selection. The store and the
 * engine may each be null, and the getters then return empty results.
 */
#include "ui/library/LibraryModel.h"

#include "catalogue/ModelStore.h"
#include "engine/EngineManager.h"

LibraryModel::LibraryModel(ModelStore *store, EngineManager *engine, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_engine(engine)
{
    if (store)
        connect(store, &ModelStore::installedChanged, this, &LibraryModel::onInstalledChanged);
    // The active model depends on the engine's state, so the list's marks have to be refreshed
    // with it.
    if (engine)
        connect(engine, &EngineManager::stateChanged, this, &LibraryModel::listChanged);
}

void LibraryModel::setQuery(const QString &query)
{
    // An unchanged query emits nothing, which keeps a two-way bound field from looping.
    if (query == m_query)
        return;
    m_query = query;
    Q_EMIT queryChanged();
    Q_EMIT listChanged();
}

void LibraryModel::select(const QString &id)
{
    if (id == m_selection)
        return;
    m_selection = id;
    Q_EMIT selectionChanged();
}

LocalModelList LibraryModel::installed() const
{
    return m_store ? m_store->installed() : LocalModelList{};
}

std::optional<LocalModel> LibraryModel::selectedModel() const
{
    if (m_selection.isEmpty() || !m_store)
        return std::nullopt;
    // Looked up afresh each time, so an id whose model has been removed yields no value.
    return m_store->installedModel(m_selection);
}

QString LibraryModel::activeModelID() const
{
    return m_engine ? m_engine->activeModelID().value_or(QString()) : QString();
}

qint64 LibraryModel::totalSize() const
{
    qint64 total = 0;
    for (const LocalModel &model : installed())
        total += model.fileSize;
    return total;
}

void LibraryModel::remove(const LocalModel &model)
{
    // Loaded or still loading: its server must not stay with nothing on screen.
    if (m_engine && (activeModelID() == model.id || m_engine->requestedModelID() == model.id))
        m_engine->stop();
    if (m_store)
        m_store->remove(model);
    // If the store's change signal has already cleared the selection, the ids no longer match and
    // selectionChanged is not emitted twice.
    if (m_selection == model.id)
        select({});
}

void LibraryModel::openFirstIfRequested(const QString &value)
{
    const LocalModelList models = installed();
    // An existing selection wins over the request, and an empty library leaves nothing selected.
    if (value == QLatin1String("1") && m_selection.isEmpty() && !models.isEmpty())
        select(models.first().id);
}

LocalModelList LibraryModel::filter(const LocalModelList &models, const QString &query)
{
    // Only the ends are trimmed: "  lla " searches for "lla", while inner spaces must match as
    // typed.
    const QString needle = query.trimmed();
    if (needle.isEmpty())
        return models;
    LocalModelList kept;
    for (const LocalModel &model : models) {
        if (model.friendlyName().contains(needle, Qt::CaseInsensitive)
            || model.author.contains(needle, Qt::CaseInsensitive)
            || model.quantLabel().contains(needle, Qt::CaseInsensitive))
            kept.append(model);
    }
    return kept;
}

QString LibraryModel::subtitle(int count)
{
    if (count == 0)
        return QStringLiteral("Aucun modèle installé");
    if (count == 1)
        return QStringLiteral("1 modèle installé");
    return QStringLiteral("%1 modèles installés").arg(count);
}

void LibraryModel::onInstalledChanged()
{
    // A selection whose model is gone falls back to the notice.
    if (!m_selection.isEmpty() && !selectedModel())
        select({});
    Q_EMIT listChanged();
}
