#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <optional>

// A reusable system-prompt template: who the model must be (role), the situation it works
// in (context) and what it must deliver (obligation). Independent of the model.
// Written to skills.json; the keys are part of the file format.
struct Skill
{
    static constexpr const char *defaultIcon = "sparkles";

    QUuid id = QUuid::createUuid();
    QString name{};
    QString icon = QLatin1String(defaultIcon); // a symbol name such as "sparkles"
    QString role{};
    QString context{};
    QString obligation{};
    QDateTime createdAt = QDateTime::currentDateTimeUtc(); // set when the record is made

    // `icon` trimmed; "sparkles" when nothing is left. Screens draw this one.
    QString iconSymbol() const;
    // "Rôle : …", "Contexte : …" and "Obligations de résultats : …" for each non-blank
    // field, in that order, separated by a blank line; empty when every field is blank.
    QString systemPrompt() const;

    QJsonObject toJson() const;
    // Absent or null keys take their defaults ("createdAt": now, "id": a fresh one); a value
    // of the wrong type or a malformed id is no skill at all. An older file's single
    // "instructions" text becomes the context when role, context and obligation are empty.
    static std::optional<Skill> fromJson(const QJsonValue &value);

    friend bool operator==(const Skill &, const Skill &) = default;
};

Q_DECLARE_METATYPE(Skill)

using SkillList = QList<Skill>;
