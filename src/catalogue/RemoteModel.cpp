/*
 * Turns the Hub's JSON into RemoteModel values, then works out from them what can be installed,
 * how large it is and where it is downloaded from. Decoding goes from listFromJson to fromJson to
 * the two optional readers, and stops at the first failure with its message in `error`. The
 * questions about files start from `siblings`: splitPart reads the numbering in a name, parts
 * gathers the files of one choice, and sizes, labels and the default choice build on these.
 * Nothing is cached, so each call works from the fields as they are then.
 */
#include "catalogue/RemoteModel.h"

#include "catalogue/HuggingFaceClient.h"
#include "core/FileFormat.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// An optional whole number: absent or null gives none; any other type fails.
bool readOptionalInteger(const QJsonObject &object, const char *key, std::optional<qint64> *out, const QString &where,
                         QString *error)
{
    const QJsonValue value = object.value(QLatin1String(key));
    // `out` is not touched here, so "none" holds only because callers pass an optional that is
    // still empty.
    if (value.isUndefined() || value.isNull())
        return true;
    // toInteger() gives 0 for a number that is not whole, so comparing it with the double catches
    // fractions: 1.5 becomes 0 and fails, while 12.0 becomes 12 and passes.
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
    // `where` is the path of the enclosing object, dot included, so that the message names the
    // full key; it is empty for a top-level key.
    if (!value.isObject()) {
        *error = QStringLiteral("« %1%2 » n'est pas un objet").arg(where, QLatin1String(key));
        return false;
    }
    *out = value.toObject();
    return true;
}

// Characters that would end or alter the path are escaped: "a b#1" becomes "a%20b%231". The result
// is pure ASCII, so reading it as Latin-1 loses nothing.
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
            // One element of another type drops the whole list, not just itself: ["mit", 3] gives
            // no value at all.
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
    // A string means gated unless it is empty or exactly "false"; the kind of approval is not
    // kept. Numbers, arrays and objects fall through to not gated.
    if (value.isString()) {
        const QString text = value.toString();
        return {!text.isEmpty() && text != QLatin1String("false")};
    }
    return {false};
}

QString RemoteModel::author() const
{
    // split() gives at least one piece, so first() is valid even for an empty id. An id without
    // "/" is returned whole, and displayName gives the same text.
    return id.split(QLatin1Char('/')).first();
}

QString RemoteModel::displayName() const
{
    const QStringList pieces = id.split(QLatin1Char('/'));
    return pieces.size() >= 2 ? pieces.at(1) : id;
}

QString RemoteModel::downloadCountText() const
{
    // Only an unlisted count gives an empty text; a listed 0 is still formatted.
    if (!downloads)
        return {};
    return FileFormat::count(*downloads);
}

QString RemoteModel::licenseLabel() const
{
    // Three levels can be missing: the card, its license key, and the values when the license had
    // an unusable type.
    if (!cardData || !cardData->license || cardData->license->values.isEmpty())
        return {};
    return cardData->license->values.first();
}

std::optional<qint64> RemoteModel::totalSize() const
{
    // No list of files means an unknown size, whereas an empty list gives 0.
    if (!siblings)
        return std::nullopt;
    qint64 total = 0;
    // A choice whose size is unknown adds 0, so the sum is then a minimum. Split models count once
    // with all their parts, and projectors are left out.
    for (const Sibling &file : ggufSiblings())
        total += choiceSize(file).value_or(0);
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
    // Integer division by 1000, not 1024, rounded down: 8192 gives "8 k" and 131072 gives "131 k".
    return QStringLiteral("%1 k").arg(*n / 1000);
}

bool RemoteModel::Sibling::isProjector() const
{
    // Only the last path component is searched, so a folder named "mmproj" does not turn the
    // models inside it into projectors.
    return isGGUF() && rfilename.section(QLatin1Char('/'), -1).contains(QLatin1String("mmproj"), Qt::CaseInsensitive);
}

std::pair<int, int> RemoteModel::Sibling::splitPart() const
{
    static const QRegularExpression form(QStringLiteral(R"(-(\d{5})-of-(\d{5})\.gguf$)"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = form.match(rfilename);
    // A count of 00000 is treated as a file in one piece. The index is not checked against the
    // count: "-00004-of-00003.gguf" gives {4, 3}, so callers must check the range before using it.
    if (!match.hasMatch() || match.captured(2).toInt() < 1)
        return {1, 1};
    return {match.captured(1).toInt(), match.captured(2).toInt()};
}

QList<RemoteModel::Sibling> RemoteModel::parts(const Sibling &file) const
{
    const auto [index, count] = file.splitPart();
    // A whole file is returned as given, without being looked up in `siblings`.
    if (count == 1)
        return {file};
    // "<stem>-00001-of-00003.gguf": the others share the stem and the count.
    const QString stem = file.rfilename.chopped(int(qstrlen("-00001-of-00003.gguf")));
    // One slot per part, filled by index so that the result is in order whatever the order of the
    // listing. An empty rfilename marks a free slot.
    QList<Sibling> found(count);
    int listed = 0;
    for (const Sibling &other : siblings.value_or(QList<Sibling>{})) {
        const auto [otherIndex, otherCount] = other.splitPart();
        // The count is compared first: equal counts above 1 prove that the name ends in the
        // 20-character suffix, so chopping it leaves the real stem. The range test protects the
        // index into `found`, and a part listed twice is skipped so that `listed` counts distinct
        // parts.
        if (otherCount != count || otherIndex < 1 || otherIndex > count
            || other.rfilename.chopped(int(qstrlen("-00001-of-00003.gguf"))) != stem || !found[otherIndex - 1].rfilename.isEmpty())
            continue;
        found[otherIndex - 1] = other;
        ++listed;
    }
    // All or nothing: with parts 1 and 3 of 3 listed the result is empty, which makes ggufSiblings
    // drop the model and choiceSize give no value.
    return listed == count ? found : QList<Sibling>{};
}

std::optional<qint64> RemoteModel::choiceSize(const Sibling &file) const
{
    const QList<Sibling> all = parts(file);
    qint64 total = 0;
    for (const Sibling &part : all) {
        if (!part.size)
            return std::nullopt;
        total += *part.size;
    }
    // An incomplete split model has no parts here and must not pass for a choice of 0 bytes.
    return all.isEmpty() ? std::nullopt : std::optional<qint64>(total);
}

QString RemoteModel::choiceLabel(const Sibling &file) const
{
    // Each piece is left out when unknown, so the label can be shorter or even empty.
    QStringList pieces;
    if (const QString quant = quantisation(file); !quant.isEmpty())
        pieces << quant;
    if (const int count = file.splitPart().second; count > 1)
        pieces << QStringLiteral("%1 parties").arg(count);
    if (const std::optional<qint64> size = choiceSize(file))
        pieces << FileFormat::bytes(*size);
    return pieces.join(QStringLiteral(" · "));
}

QList<RemoteModel::Sibling> RemoteModel::ggufSiblings() const
{
    QList<Sibling> files;
    for (const Sibling &file : siblings.value_or(QList<Sibling>{})) {
        // Keeping only part 1 makes a split model appear once. parts() comes last because it scans
        // the whole listing for a split file.
        if (file.isGGUF() && !file.isProjector() && file.splitPart().first == 1 && !parts(file).isEmpty())
            files << file;
    }
    return files;
}

std::optional<RemoteModel::Sibling> RemoteModel::defaultFile() const
{
    const QList<Sibling> files = ggufSiblings();
    if (files.isEmpty())
        return std::nullopt;
    // Labels are the outer loop, so preference beats listing order: with Q8_0 listed before
    // Q4_K_S, "q4" is tried first and picks Q4_K_S. The plain "q4" must stay after the two precise
    // labels, since it matches their names too.
    for (const char *label : {"q4_k_m", "q4_0", "q4", "q5_k_m", "q3_k_m", "q8_0"}) {
        for (const Sibling &file : files) {
            if (file.rfilename.toLower().contains(QLatin1String(label)))
                return file;
        }
    }
    // Points into the local `files`, which is not changed afterwards; the result is copied on
    // return. The strict comparison keeps the earlier file on a tie.
    const Sibling *smallest = &files.first();
    for (const Sibling &file : files) {
        if (choiceSize(file).value_or(0) < choiceSize(*smallest).value_or(0))
            smallest = &file;
    }
    return *smallest;
}

std::optional<RemoteModel::Sibling> RemoteModel::projector() const
{
    std::optional<Sibling> chosen;
    for (const Sibling &file : siblings.value_or(QList<Sibling>{})) {
        if (!file.isProjector())
            continue;
        // The first projector is held until one with "f16" in its path turns up; after that
        // nothing replaces it. Without any "f16" the first one listed stays.
        if (!chosen || (file.rfilename.contains(QLatin1String("f16"), Qt::CaseInsensitive)
                        && !chosen->rfilename.contains(QLatin1String("f16"), Qt::CaseInsensitive)))
            chosen = file;
    }
    return chosen;
}

std::optional<QUrl> RemoteModel::downloadURL(const Sibling &file) const
{
    // Addresses this one file only; a split model needs one URL for each of its parts. Both texts
    // are encoded beforehand because strict parsing rejects characters that a URL does not allow.
    const QUrl url(HuggingFaceClient::baseURL() + QLatin1Char('/') + pathEncoded(id) + QStringLiteral("/resolve/main/")
                       + pathEncoded(file.rfilename),
                   QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QString RemoteModel::quantLabel(const Sibling &file)
{
    // Splits on dots only and keeps the case as written: "model.Q4_K_M.gguf" gives "Q4_K_M", but
    // "model-Q4_K_M.gguf" has no piece starting with "q" and gives "gguf".
    for (const QString &piece : file.rfilename.split(QLatin1Char('.'))) {
        if (piece.toLower().startsWith(QLatin1Char('q')) && piece.size() < 8)
            return piece;
    }
    return QStringLiteral("gguf");
}

QString RemoteModel::quantisation(const Sibling &file)
{
    // One dash-, dot- or underscore-separated piece of the name: "qwen2.5-0.5b-instruct-q4_k_m.gguf",
    // "Llama-3.2-1B-Instruct-IQ3_M.gguf", "…-f16-00001-of-00002.gguf". The last one wins: a
    // model's own name comes first.
    static const QRegularExpression form(QStringLiteral(R"((?:^|[-._])(i?q\d(?:_[a-z0-9]+)*|bf16|f16|f32|fp16|fp32)(?=[-.]))"),
                                         QRegularExpression::CaseInsensitiveOption);
    // The closing separator is only looked at, not consumed, so it can also open the next match.
    // "q8-chat-q4_0.gguf" matches "q8", then "q4_0", and the result is "Q4_0".
    QRegularExpressionMatchIterator matches = form.globalMatch(file.rfilename.section(QLatin1Char('/'), -1));
    QString label;
    while (matches.hasNext())
        label = matches.next().captured(1);
    // "fp16" is how some repositories write F16.
    return label.toUpper().replace(QStringLiteral("FP"), QStringLiteral("F"));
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
    // Evaluation stops at the first reader that fails, so its message is not overwritten by a
    // later one.
    if (!readOptionalInteger(object, "downloads", &model.downloads, {}, error)
        || !readOptionalInteger(object, "likes", &model.likes, {}, error))
        return std::nullopt;

    // Read leniently, as are `license` and `lfs`: an unexpected type here does not fail the
    // decode. Absent or null leaves the field without a value, which stays distinct from "not
    // gated".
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
        // A card without a license still sets cardData; only the license inside it has no value.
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
            // toObject() gives an empty object for any other type, so this is harmless before the
            // type test that follows.
            const QJsonObject entry = array.at(i).toObject();
            if (!array.at(i).isObject() || !entry.value(QLatin1String("rfilename")).isString()) {
                *error = QStringLiteral("clé « %1rfilename » absente ou invalide").arg(where);
                return std::nullopt;
            }
            Sibling file{entry.value(QLatin1String("rfilename")).toString(), std::nullopt, {}};
            if (!readOptionalInteger(entry, "size", &file.size, where, error))
                return std::nullopt;
            // The checksum of a file kept in LFS; a value that is not 64 hex digits is ignored.
            const QString sha256 = entry.value(QLatin1String("lfs")).toObject().value(QLatin1String("sha256")).toString();
            static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
            // A missing or oddly typed `lfs` ends up as an empty string and fails this test,
            // leaving the checksum empty. Upper-case digits are accepted but stored in lower case,
            // as the field promises.
            if (hex.match(sha256.toLower()).hasMatch())
                file.sha256 = sha256.toLower().toLatin1();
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
        // One bad element discards the whole list, including the models already decoded. An empty
        // array is a success and gives an empty list.
        std::optional<RemoteModel> model = fromJson(element, error);
        if (!model)
            return std::nullopt;
        models << *model;
    }
    return models;
}

bool listsRepository(const QList<RemoteModel> &models, const QString &id)
{
    // The comparison is exact, case included; an empty list gives false.
    return std::any_of(models.cbegin(), models.cend(), [&id](const RemoteModel &model) { return model.id == id; });
}
