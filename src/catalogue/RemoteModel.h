#pragma once

#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// A license written either as one string or as a list of strings.
struct FlexibleString
{
    QStringList values;
    // A string gives one value, an array of strings gives the list, anything else nothing.
    static FlexibleString fromJson(const QJsonValue &value);
    friend bool operator==(const FlexibleString &, const FlexibleString &) = default;
};

// "gated" is false, or a string naming the kind of approval ("manual", "auto").
struct GatedValue
{
    bool isGated = false;
    static GatedValue fromJson(const QJsonValue &value);
    friend bool operator==(const GatedValue &, const GatedValue &) = default;
};

struct CardData
{
    std::optional<FlexibleString> license;
    friend bool operator==(const CardData &, const CardData &) = default;
};

struct GGUFInfo
{
    std::optional<qint64> total;
    std::optional<qint64> context_length;
    friend bool operator==(const GGUFInfo &, const GGUFInfo &) = default;
};

// One Hugging Face Hub repository, as its public JSON API describes it.
struct RemoteModel
{
    struct Sibling
    {
        QString rfilename;          // path inside the repository
        std::optional<qint64> size; // bytes
        QByteArray sha256 = {};     // lower-case hex of the content (the Hub's "lfs.sha256"); empty when not listed

        QString id() const { return rfilename; }
        bool isGGUF() const { return rfilename.toLower().endsWith(QLatin1String(".gguf")); }
        // A vision projector ("mmproj-…gguf"): it goes beside a model, it is never one.
        bool isProjector() const;
        // "…-00002-of-00003.gguf" → {2, 3}; {1, 1} for a file in one piece.
        std::pair<int, int> splitPart() const;
        friend bool operator==(const Sibling &, const Sibling &) = default;
    };

    QString id;
    std::optional<qint64> downloads;
    std::optional<qint64> likes;
    std::optional<GatedValue> gated;
    std::optional<CardData> cardData;
    std::optional<GGUFInfo> gguf;
    std::optional<QList<Sibling>> siblings;

    QString author() const;
    QString displayName() const;
    QString downloadCountText() const;
    QString licenseLabel() const;
    std::optional<qint64> totalSize() const;
    std::optional<qint64> contextTokens() const;
    QString prettyContext() const;
    // The models one can install: each GGUF file in one piece, and each split model by its
    // first part when every part is listed. Projectors are never among them.
    QList<Sibling> ggufSiblings() const;
    // Q4_K_M first, then the other usual quantisations, else the smallest choice.
    std::optional<Sibling> defaultFile() const;
    // Every file that makes up the choice `file`: its parts in order (itself alone when whole).
    QList<Sibling> parts(const Sibling &file) const;
    // Bytes of all the parts; no value when one part's size is not listed.
    std::optional<qint64> choiceSize(const Sibling &file) const;
    // "Q4_K_M · 3 parties · 21,4 Go", "Q8_0 · 1,3 Go".
    QString choiceLabel(const Sibling &file) const;
    // The vision projector installed beside any model of this repository (F16 preferred).
    std::optional<Sibling> projector() const;
    // <Hub>/<id>/resolve/main/<rfilename>, each percent-encoded as a path.
    std::optional<QUrl> downloadURL(const Sibling &file) const;
    // The first dot-separated piece that starts with "q" and is shorter than 8, else "gguf":
    // the label stored with an installed model.
    static QString quantLabel(const Sibling &file);
    // The quantisation named anywhere in the file name, upper case ("Q4_K_M", "IQ3_M",
    // "F16"); empty when none is.
    static QString quantisation(const Sibling &file);

    // Strict where the Hub's shape matters: a wrong type anywhere fails the whole decode and
    // `error` says where.
    static std::optional<RemoteModel> fromJson(const QJsonValue &value, QString *error);
    static std::optional<QList<RemoteModel>> listFromJson(const QJsonValue &value, QString *error);

    friend bool operator==(const RemoteModel &, const RemoteModel &) = default;
};

// Whether `models` holds repository `id`.
bool listsRepository(const QList<RemoteModel> &models, const QString &id);

Q_DECLARE_METATYPE(RemoteModel)
