#include "catalogue/ModelStore.h"

#include "core/AppPaths.h"
#include "core/SafePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

ModelStore::ModelStore(QObject *parent)
    : QObject(parent)
{
    AppPaths::ensure();
    m_installed = load(AppPaths::registryURL());
}

LocalModelList ModelStore::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isArray())
        return {};

    LocalModelList models;
    QSet<QString> seen;
    for (const QJsonValue &value : document.array()) {
        const std::optional<LocalModel> model = LocalModel::fromJson(value);
        if (!model)
            return {};
        const QString key = model->id + QLatin1Char('|') + model->fileName;
        if (seen.contains(key))
            continue;
        seen.insert(key);
        models.append(*model);
    }
    return models;
}

void ModelStore::save() const
{
    QJsonArray array;
    for (const LocalModel &model : m_installed)
        array.append(model.toJson());
    QSaveFile file(AppPaths::registryURL());
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
    file.commit();
}

std::optional<LocalModel> ModelStore::installedModel(const QString &id) const
{
    for (const LocalModel &model : m_installed) {
        if (model.id == id)
            return model;
    }
    return std::nullopt;
}

bool ModelStore::isInstalled(const QString &id) const
{
    return installedModel(id).has_value();
}

void ModelStore::remove(const LocalModel &model)
{
    // The id may come from anywhere a LocalModel can be built: never delete a directory
    // that does not lie strictly inside Models/.
    const QString directory = model.directory();
    if (SafePath::isSafeRelativePath(model.id) && SafePath::isStrictlyInside(directory, AppPaths::modelsDir())) {
        if (QFileInfo(directory).isDir())
            QDir(directory).removeRecursively();
    }

    const qsizetype removed = m_installed.removeIf(
        [&](const LocalModel &entry) { return entry.id == model.id; });
    save();
    if (removed > 0)
        Q_EMIT installedChanged();
}
