#include "catalogue/RemoteModel.h"

#include "catalogue/HuggingFaceClient.h"
#include "core/FileFormat.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

// An optional whole number: absent or null gives none; any other type fails.
bool readOptionalInteger(const QJsonObject &object, const char *key, std::optional<qint64> *out, const QString &where,
                         QString *error)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isDouble() || double(value.toInteger()) != value.toDouble()) {
        *error = QStringLiteral("« %1%2 » n'est pas un nombre entier").arg(where, QLatin1String(key));
        return false;
    }
    *out = value.toInteger();
    return true;
}

// An optional object: absent or null gives none; another type fails.
bool readOptionalObject(const QJsonObject &object, const char *key, std::optional<QJsonObject> *out,
                        const QString &where, QString *error)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isObject()) {
        *error = QStringLiteral("« %1%2 » n'est pas un objet").arg(where, QLatin1String(key));
        return false;
    }
    *out = value.toObject();
    return true;
}

QString pathEncoded(const QString &text)
{
    // The characters a URL path allows as they are; "/" keeps sub-folders apart.
    return QString::fromLatin1(QUrl::toPercentEncoding(text, "/!$&'()*+,;=:@"));
}

} // namespace

FlexibleString FlexibleString::fromJson(const QJsonValue &value)
{
    if (value.isString())
        return {{value.toString()}};
    if (value.isArray()) {
        QStringList values;
        for (const QJsonValue &element : value.toArray()) {
            if (!element.isString())
                return {};
            values << element.toString();
        }
        return {values};
    }
    return {};
}

GatedValue GatedValue::fromJson(const QJsonValue &value)
{
    if (value.isBool())
        return {value.toBool()};
    if (value.isString()) {
        const QString text = value.toString();
        return {!text.isEmpty() && text != QLatin1String("false")};
    }
    return {false};
}

QString RemoteModel::author() const
{
    return id.split(QLatin1Char('/')).first();
}

QString RemoteModel::displayName() const
{
    const QStringList pieces = id.split(QLatin1Char('/'));
    return pieces.size() >= 2 ? pieces.at(1) : id;
}

QString RemoteModel::downloadCountText() const
{
    if (!downloads)
        return {};
    return FileFormat::count(*downloads);
}

QString RemoteModel::licenseLabel() const
{
    if (!cardData || !cardData->license || cardData->license->values.isEmpty())
        return {};
    return cardData->license->values.first();
}

std::optional<qint64> RemoteModel::totalSize() const
{
    if (!siblings)
        return std::nullopt;
    qint64 total = 0;
    for (const Sibling &file : ggufSiblings())
        total += file.size.value_or(0);
    return total;
}

std::optional<qint64> RemoteModel::contextTokens() const
{
    return gguf ? gguf->context_length : std::nullopt;
}

QString RemoteModel::prettyContext() const
{
    const std::optional<qint64> n = contextTokens();
    if (!n)
        return {};
    if (*n < 1000)
        return QString::number(*n);
    return QStringLiteral("%1 k").arg(*n / 1000);
}

QList<RemoteModel::Sibling> RemoteModel::ggufSiblings() const
{
    QList<Sibling> files;
    for (const Sibling &file : siblings.value_or(QList<Sibling>{})) {
        if (file.isGGUF())
            files << file;
    }
    return files;
}

std::optional<RemoteModel::Sibling> RemoteModel::defaultFile() const
{
    const QList<Sibling> files = ggufSiblings();
    if (files.isEmpty())
        return std::nullopt;
    for (const char *label : {"q4_k_m", "q4_0", "q4", "q5_k_m", "q3_k_m", "q8_0"}) {
        for (const Sibling &file : files) {
            if (file.rfilename.toLower().contains(QLatin1String(label)))
                return file;
        }
    }
    const Sibling *smallest = &files.first();
    for (const Sibling &file : files) {
        if (file.size.value_or(0) < smallest->size.value_or(0))
            smallest = &file;
    }
    return *smallest;
}

std::optional<QUrl> RemoteModel::downloadURL(const Sibling &file) const
{
    const QUrl url(HuggingFaceClient::baseURL() + QLatin1Char('/') + pathEncoded(id) + QStringLiteral("/resolve/main/")
                       + pathEncoded(file.rfilename),
                   QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QString RemoteModel::quantLabel(const Sibling &file)
{
    for (const QString &piece : file.rfilename.split(QLatin1Char('.'))) {
        if (piece.toLower().startsWith(QLatin1Char('q')) && piece.size() < 8)
            return piece;
    }
    return QStringLiteral("gguf");
}

std::optional<RemoteModel> RemoteModel::fromJson(const QJsonValue &value, QString *error)
{
    if (!value.isObject()) {
        *error = QStringLiteral("un modèle n'est pas un objet");
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    RemoteModel model;
    if (!object.value(QLatin1String("id")).isString()) {
        *error = QStringLiteral("clé « id » absente ou invalide");
        return std::nullopt;
    }
    model.id = object.value(QLatin1String("id")).toString();
    if (!readOptionalInteger(object, "downloads", &model.downloads, {}, error)
        || !readOptionalInteger(object, "likes", &model.likes, {}, error))
        return std::nullopt;

    const QJsonValue gated = object.value(QLatin1String("gated"));
    if (!gated.isUndefined() && !gated.isNull())
        model.gated = GatedValue::fromJson(gated);

    std::optional<QJsonObject> card;
    if (!readOptionalObject(object, "cardData", &card, {}, error))
        return std::nullopt;
    if (card) {
        CardData data;
        const QJsonValue license = card->value(QLatin1String("license"));
        if (!license.isUndefined() && !license.isNull())
            data.license = FlexibleString::fromJson(license);
        model.cardData = data;
    }

    std::optional<QJsonObject> gguf;
    if (!readOptionalObject(object, "gguf", &gguf, {}, error))
        return std::nullopt;
    if (gguf) {
        GGUFInfo info;
        if (!readOptionalInteger(*gguf, "total", &info.total, QStringLiteral("gguf."), error)
            || !readOptionalInteger(*gguf, "context_length", &info.context_length, QStringLiteral("gguf."), error))
            return std::nullopt;
        model.gguf = info;
    }

    const QJsonValue siblings = object.value(QLatin1String("siblings"));
    if (!siblings.isUndefined() && !siblings.isNull()) {
        if (!siblings.isArray()) {
            *error = QStringLiteral("« siblings » n'est pas une liste");
            return std::nullopt;
        }
        QList<Sibling> files;
        const QJsonArray array = siblings.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            const QString where = QStringLiteral("siblings[%1].").arg(i);
            const QJsonObject entry = array.at(i).toObject();
            if (!array.at(i).isObject() || !entry.value(QLatin1String("rfilename")).isString()) {
                *error = QStringLiteral("clé « %1rfilename » absente ou invalide").arg(where);
                return std::nullopt;
            }
            Sibling file{entry.value(QLatin1String("rfilename")).toString(), std::nullopt};
            if (!readOptionalInteger(entry, "size", &file.size, where, error))
                return std::nullopt;
            files << file;
        }
        model.siblings = files;
    }
    return model;
}

std::optional<QList<RemoteModel>> RemoteModel::listFromJson(const QJsonValue &value, QString *error)
{
    if (!value.isArray()) {
        *error = QStringLiteral("la réponse n'est pas une liste");
        return std::nullopt;
    }
    QList<RemoteModel> models;
    for (const QJsonValue &element : value.toArray()) {
        std::optional<RemoteModel> model = fromJson(element, error);
        if (!model)
            return std::nullopt;
        models << *model;
    }
    return models;
}
