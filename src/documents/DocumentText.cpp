/*
 * Converts a document's text to and from the JSON object that the reader process and the
 * application exchange, and offers the text as one string or as a character count. Writing omits
 * fields that hold their default, and reading takes an absent optional key as that default, so the
 * two directions must be changed together. Reading is strict about what is present: one value of
 * the wrong type or range refuses the whole object. A failed read travels in the same structure,
 * marked by its `problem`.
 */
#include "documents/DocumentText.h"

#include <QJsonArray>

#include <array>
#include <utility>

namespace {

// Written to the reader's answer line; keys and values are part of that line's format.
constexpr std::array<std::pair<DocumentText::Format, const char *>, 8> documentFormatNames{{
    {DocumentText::Format::Text, "text"},
    {DocumentText::Format::Markdown, "markdown"},
    {DocumentText::Format::Html, "html"},
    {DocumentText::Format::Csv, "csv"},
    {DocumentText::Format::Pdf, "pdf"},
    {DocumentText::Format::Docx, "docx"},
    {DocumentText::Format::Odt, "odt"},
    {DocumentText::Format::Epub, "epub"},
}};

QString documentFormatName(DocumentText::Format format)
{
    for (const auto &[value, name] : documentFormatNames) {
        if (value == format)
            return QString::fromLatin1(name);
    }
    // Writing falls back to "text" for a value missing from the table, whereas reading refuses an
    // unknown name; a new format therefore needs its row in the table to survive the round trip.
    return QStringLiteral("text");
}

std::optional<DocumentText::Format> documentFormatFromName(const QString &name)
{
    for (const auto &[value, known] : documentFormatNames) {
        if (name == QLatin1String(known))
            return value;
    }
    return std::nullopt;
}

// An optional key: absent is fine, present with the wrong type is not.
bool documentJsonIntOk(const QJsonObject &object, const QString &key, int &out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined())
        return true;
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // 12 passes, while 12.5, -1 and 2e9 are refused. The range tests come first because converting
    // a double too large for qint64 is undefined, and the 1e9 bound also makes the later cast to
    // int exact.
    if (number < 0 || number > 1e9 || number != double(qint64(number)))
        return false;
    out = int(number);
    return true;
}

bool documentJsonStringOk(const QJsonObject &object, const QString &key, QString &out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined())
        return true;
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

} // namespace

// Counts UTF-16 units of the sections alone, without the separators `plainText` inserts: two
// sections of 10 and 5 count 15, though the joined text has 17.
qsizetype DocumentText::characters() const
{
    qsizetype count = 0;
    for (const DocumentSection &section : sections)
        count += section.text.size();
    return count;
}

QString DocumentText::plainText() const
{
    QString text;
    for (const DocumentSection &section : sections) {
        // Skipping empty sections keeps them from adding a second separator between their
        // neighbours.
        if (section.text.isEmpty())
            continue;
        if (!text.isEmpty())
            text += QStringLiteral("\n\n");
        text += section.text;
    }
    return text;
}

QJsonObject DocumentText::toJson() const
{
    QJsonArray sectionArray;
    for (const DocumentSection &section : sections) {
        QJsonObject item{{QStringLiteral("text"), section.text}};
        if (section.page > 0)
            item.insert(QStringLiteral("page"), section.page);
        if (!section.heading.isEmpty())
            item.insert(QStringLiteral("heading"), section.heading);
        sectionArray.append(item);
    }
    QJsonObject object{
        {QStringLiteral("format"), documentFormatName(format)},
        {QStringLiteral("sections"), sectionArray},
    };
    if (pageCount > 0)
        object.insert(QStringLiteral("pageCount"), pageCount);
    if (!note.isEmpty())
        object.insert(QStringLiteral("note"), note);
    // Presence of the key is what marks a failure, so even an empty message is written.
    if (problem)
        object.insert(QStringLiteral("problem"), *problem);
    return object;
}

std::optional<DocumentText> DocumentText::fromJson(const QJsonObject &object)
{
    DocumentText text;
    // A format that is missing or not a string matches no known name, so the object is refused.
    const std::optional<Format> format = documentFormatFromName(object.value(QStringLiteral("format")).toString());
    if (!format)
        return std::nullopt;
    text.format = *format;
    if (!documentJsonIntOk(object, QStringLiteral("pageCount"), text.pageCount)
        || !documentJsonStringOk(object, QStringLiteral("note"), text.note))
        return std::nullopt;
    const QJsonValue problem = object.value(QStringLiteral("problem"));
    if (!problem.isUndefined()) {
        if (!problem.isString())
            return std::nullopt;
        text.problem = problem.toString();
    }
    const QJsonValue sections = object.value(QStringLiteral("sections"));
    if (!sections.isUndefined() && !sections.isArray())
        return std::nullopt;
    for (const QJsonValue &item : sections.toArray()) {
        if (!item.isObject())
            return std::nullopt;
        const QJsonObject sectionObject = item.toObject();
        DocumentSection section;
        // "text" is mandatory: the helper alone would accept its absence, hence the separate
        // isString test first. Heading and page may be missing and then keep their defaults.
        if (!sectionObject.value(QStringLiteral("text")).isString()
            || !documentJsonStringOk(sectionObject, QStringLiteral("text"), section.text)
            || !documentJsonStringOk(sectionObject, QStringLiteral("heading"), section.heading)
            || !documentJsonIntOk(sectionObject, QStringLiteral("page"), section.page))
            return std::nullopt;
        text.sections.append(section);
    }
    return text;
}

// The sections stay empty and the page count 0, so `problem` is the only content besides the
// format.
DocumentText DocumentText::failed(Format format, const QString &problem)
{
    DocumentText text;
    text.format = format;
    text.problem = problem;
    return text;
}
