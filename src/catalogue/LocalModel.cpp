/*
 * Works out where an installed model lies on the disk, gives its labels, and converts it to and
 * from its JSON record. Paths are not stored: they are rebuilt at each call from the models
 * folder, `id` and `fileName`. Those two must therefore be checked before a record is used, which
 * fromJson() does for what it reads and ModelStore::importFile() for what it builds.
 */
#include "catalogue/LocalModel.h"

#include "core/AppPaths.h"
#include "core/FileFormat.h"
#include "core/ReferenceDate.h"
#include "core/SafePath.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonValue>

QString LocalModel::directoryName(const QString &id)
{
    // "Qwen/Qwen2.5-3B-Instruct-GGUF" gives "Qwen__Qwen2.5-3B-Instruct-GGUF", a single folder
    // level. The change cannot be undone: "a/b__c" and "a__b/c" both give "a__b__c".
    QString name = id;
    return name.replace(QLatin1Char('/'), QLatin1String("__"));
}

QString LocalModel::directory() const
{
    return QDir(AppPaths::modelsDir()).filePath(directoryName(id));
}

QString LocalModel::fileURL() const
{
    return QDir(directory()).filePath(fileName);
}

bool LocalModel::existsOnDisk() const
{
    return QFileInfo::exists(fileURL());
}

QString LocalModel::sizeLabel() const
{
    return FileFormat::bytes(fileSize);
}

QString LocalModel::quantLabel() const
{
    return quant.isEmpty() ? QStringLiteral("gguf") : quant;
}

QString LocalModel::friendlyName() const
{
    QString name = displayName;
    // Matches are case-sensitive: "Qwen2.5-3B-Instruct-GGUF" becomes "Qwen2.5-3B", but
    // "Phi-3-mini-4k-instruct-gguf" keeps its "-gguf".
    name.remove(QStringLiteral("-GGUF"));
    name.remove(QStringLiteral("-Instruct"));
    name.remove(QStringLiteral("-instruct"));
    return name;
}

QJsonObject LocalModel::toJson() const
{
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("author"), author},
        {QStringLiteral("fileName"), fileName},
        {QStringLiteral("fileSize"), fileSize},
        {QStringLiteral("quant"), quant},
        {QStringLiteral("installedAt"), ReferenceDate::secondsSince(installedAt)},
    };
}

std::optional<LocalModel> LocalModel::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    for (const char *key : {"id", "displayName", "author", "fileName", "quant"}) {
        if (!object.value(QLatin1String(key)).isString())
            return std::nullopt;
    }
    // toInteger() gives 0 for a number that is not whole, so 12.5 is refused because 0 differs
    // from 12.5.
    const QJsonValue size = object.value(QLatin1String("fileSize"));
    const QJsonValue date = object.value(QLatin1String("installedAt"));
    // A whole number only: 12.5 bytes is as wrong as "12".
    if (!size.isDouble() || double(size.toInteger()) != size.toDouble() || !date.isDouble())
        return std::nullopt;

    LocalModel model;
    model.id = object.value(QLatin1String("id")).toString();
    model.displayName = object.value(QLatin1String("displayName")).toString();
    model.author = object.value(QLatin1String("author")).toString();
    model.fileName = object.value(QLatin1String("fileName")).toString();
    model.fileSize = size.toInteger();
    model.quant = object.value(QLatin1String("quant")).toString();
    model.installedAt = ReferenceDate::fromSeconds(date.toDouble());
    // Both end up in paths, and QDir::filePath() returns an absolute name unchanged.
    if (!SafePath::isSafeRelativePath(model.id) || !SafePath::isSafeRelativePath(model.fileName))
        return std::nullopt;
    return model;
}
