#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <optional>

// One installed GGUF file of a Hub repository.
// Written to models.json; the keys are part of the file format.
struct LocalModel
{
    QString id;          // Hub repository id, owner/name
    QString displayName; // repository name at install time
    QString author;      // owner at install time
    QString fileName;    // path inside the repository, may contain "/"
    qint64 fileSize = 0; // bytes, as the Hub reported them; 0 when unknown
    QString quant;       // quantisation label taken from the file name
    QDateTime installedAt;

    // Models/<id with "/" replaced by "__">; every file of a repository lives there.
    static QString directoryName(const QString &id);
    QString directory() const;
    QString fileURL() const;
    bool existsOnDisk() const;
    QString sizeLabel() const;
    QString quantLabel() const;
    // displayName without "-GGUF", "-Instruct" and "-instruct".
    QString friendlyName() const;

    QJsonObject toJson() const;
    // Strict: every key present with its type, and an id and file name that stay inside
    // Models/. Anything else is no model at all.
    static std::optional<LocalModel> fromJson(const QJsonValue &value);

    friend bool operator==(const LocalModel &, const LocalModel &) = default;
};

Q_DECLARE_METATYPE(LocalModel)

using LocalModelList = QList<LocalModel>;
