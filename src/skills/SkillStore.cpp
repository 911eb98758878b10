/*
 * Keeps the list of skills and the active id in memory and mirrors both to one JSON file. The
 * constructor fills the members from decode; from then on each change edits memory, emits its
 * signal and then has persist encode everything again. Listeners therefore run before the file is
 * written and should read the store, not the file.
 */
#include "skills/SkillStore.h"

#include "core/AppPaths.h"

#include <QJsonArray>
#include <QJsonDocument>

SkillStore::SkillStore(QObject *parent)
    : QObject(parent)
    , m_file(AppPaths::skillsURL())
{
    const std::optional<QByteArray> bytes = m_file.read();
    if (!bytes)
        return;
    std::optional<Contents> contents = decode(*bytes);
    // Nothing is taken from a file that fails to decode: the members stay empty and the document
    // is told that its content was not understood.
    if (!contents) {
        m_file.markUnreadable();
        return;
    }
    m_skills = std::move(contents->skills);
    m_activeSkillID = contents->activeSkillID;
}

std::optional<SkillStore::Contents> SkillStore::decode(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return std::nullopt;
    RecordFile::Fields fields(document.object());
    const std::optional<QJsonArray> skills = fields.array("skills");
    Contents contents;
    contents.activeSkillID = fields.uuid("activeSkillID");
    if (!skills || !fields.ok())
        return std::nullopt;
    for (const QJsonValue &value : *skills) {
        std::optional<Skill> skill = Skill::fromJson(value);
        // One bad skill rejects the whole file. Skipping it would lose it for good, since the next
        // change rewrites the file from memory.
        if (!skill)
            return std::nullopt;
        contents.skills.append(std::move(*skill));
    }
    return contents;
}

QByteArray SkillStore::encode(const Contents &contents)
{
    QJsonArray skills;
    for (const Skill &skill : contents.skills)
        skills.append(skill.toJson());
    QJsonObject object{{QStringLiteral("skills"), skills}};
    if (contents.activeSkillID)
        object.insert(QStringLiteral("activeSkillID"), RecordFile::uuidText(*contents.activeSkillID));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<Skill> SkillStore::activeSkill() const
{
    if (!m_activeSkillID)
        return std::nullopt;
    for (const Skill &skill : m_skills) {
        if (skill.id == *m_activeSkillID)
            return skill;
    }
    return std::nullopt;
}

void SkillStore::add(const Skill &skill)
{
    m_skills.prepend(skill);
    Q_EMIT skillsChanged();
    persist();
}

void SkillStore::update(const Skill &skill)
{
    for (Skill &existing : m_skills) {
        if (existing.id == skill.id) {
            existing = skill;
            Q_EMIT skillsChanged();
            persist();
            return;
        }
    }
}

void SkillStore::remove(const Skill &skill)
{
    // Copied because the argument may refer to an element of m_skills, which removeIf moves or
    // destroys.
    const QUuid id = skill.id;
    const qsizetype removed = m_skills.removeIf([&id](const Skill &s) { return s.id == id; });
    // Cleared before skillsChanged, so listeners to that signal no longer see the removed id as
    // active. An empty optional never equals an id.
    if (m_activeSkillID == id)
        setActiveSkillID(std::nullopt);
    if (removed > 0)
        Q_EMIT skillsChanged();
    persist();
}

void SkillStore::setActive(const std::optional<Skill> &skill, bool isActive)
{
    setActiveSkillID(isActive && skill ? std::optional<QUuid>(skill->id) : std::nullopt);
    persist();
}

// Changes memory and signals only on a real difference. It does not save: callers persist
// afterwards, which lets remove write once for both changes.
void SkillStore::setActiveSkillID(const std::optional<QUuid> &id)
{
    if (m_activeSkillID == id)
        return;
    m_activeSkillID = id;
    Q_EMIT activeSkillIDChanged();
}

void SkillStore::persist()
{
    m_file.write(encode({m_skills, m_activeSkillID}));
}
