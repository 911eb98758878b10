/*
 * Converts a skill between its in-memory form, its JSON object and the prompt text given to a
 * model. Stored text stays exactly as entered: trimming happens only in the values computed for
 * display or for the prompt. Reading is strict about types but lenient about absent keys, and it
 * also takes in the older single-text form.
 */
#include "skills/Skill.h"

#include "core/ReferenceDate.h"
#include "core/RecordFile.h"

QString Skill::iconSymbol() const
{
    const QString symbol = icon.trimmed();
    return symbol.isEmpty() ? QString::fromLatin1(defaultIcon) : symbol;
}

QString Skill::systemPrompt() const
{
    QStringList pieces;
    // Blank fields leave no heading and no gap: a role "Tuteur", a context of spaces and an
    // obligation "Résumer" give two paragraphs, "Rôle : Tuteur" and "Obligations de résultats :
    // Résumer".
    if (const QString text = role.trimmed(); !text.isEmpty())
        pieces << QStringLiteral("Rôle : ") + text;
    if (const QString text = context.trimmed(); !text.isEmpty())
        pieces << QStringLiteral("Contexte : ") + text;
    if (const QString text = obligation.trimmed(); !text.isEmpty())
        pieces << QStringLiteral("Obligations de résultats : ") + text;
    return pieces.join(QStringLiteral("\n\n"));
}

QJsonObject Skill::toJson() const
{
    return QJsonObject{
        {QStringLiteral("id"), RecordFile::uuidText(id)},
        {QStringLiteral("name"), name},
        {QStringLiteral("icon"), icon},
        {QStringLiteral("role"), role},
        {QStringLiteral("context"), context},
        {QStringLiteral("obligation"), obligation},
        {QStringLiteral("createdAt"), ReferenceDate::secondsSince(createdAt)},
    };
}

std::optional<Skill> Skill::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    RecordFile::Fields fields(value.toObject());
    Skill skill;
    // Without a stored id the skill keeps the fresh one made by its member initializer, so such a
    // record gets a different id at each load.
    if (const auto id = fields.uuid("id"))
        skill.id = *id;
    skill.name = fields.string("name").value_or(QString());
    skill.icon = fields.string("icon").value_or(QString::fromLatin1(defaultIcon));
    skill.role = fields.string("role").value_or(QString());
    skill.context = fields.string("context").value_or(QString());
    skill.obligation = fields.string("obligation").value_or(QString());
    if (const auto seconds = fields.number("createdAt"))
        skill.createdAt = RecordFile::dateFromSeconds(*seconds);

    // Older files kept one "instructions" text. It becomes the context only when it says
    // something and the three newer fields are all empty; otherwise it is dropped. It is
    // never written back, so the next save stores the three-field form.
    const std::optional<QString> instructions = fields.string("instructions");
    // Asked after the last read, so that a wrong type under any key, "instructions" included,
    // rejects the record.
    if (!fields.ok())
        return std::nullopt;
    if (instructions && !instructions->trimmed().isEmpty() && skill.role.isEmpty() && skill.context.isEmpty()
        && skill.obligation.isEmpty())
        skill.context = *instructions;
    return skill;
}
