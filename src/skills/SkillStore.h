#pragma once

#include "core/RecordFile.h"
#include "skills/Skill.h"

#include <QObject>

#include <optional>

using OptionalSkillID = std::optional<QUuid>;

// The user's skills and the one applied to the chat, kept in skills.json. One store for the
// whole process, on the main thread; the list in memory is the truth and the file is
// rewritten whole after each change.
class SkillStore : public QObject
{
    Q_OBJECT
    Q_PROPERTY(SkillList skills READ skills NOTIFY skillsChanged)
    Q_PROPERTY(OptionalSkillID activeSkillID READ activeSkillID NOTIFY activeSkillIDChanged)

public:
    // Loads AppPaths::skillsURL(); a missing or unreadable file leaves the store empty.
    explicit SkillStore(QObject *parent = nullptr);

    // In display order; new skills come first.
    const SkillList &skills() const { return m_skills; }
    // Kept as read even when it names no skill.
    OptionalSkillID activeSkillID() const { return m_activeSkillID; }
    // The first skill whose id is activeSkillID, if any.
    std::optional<Skill> activeSkill() const;
    QString fileURL() const { return m_file.path(); }

    // Inserts at the front. Ids are not checked for uniqueness.
    void add(const Skill &skill);
    // Replaces the first skill with the same id, in place; an unknown skill changes nothing
    // and writes nothing.
    void update(const Skill &skill);
    // Removes every skill with that id (and clears the active id when it was that one);
    // writes the file even when nothing was removed.
    void remove(const Skill &skill);
    // With a skill and true, that skill becomes active; in every other case none is.
    void setActive(const std::optional<Skill> &skill, bool isActive);

    // skills.json: {"skills":[…],"activeSkillID":"…"}; the key order is free, the keys and
    // value forms are the file format. No value when the bytes are not such a file.
    struct Contents
    {
        SkillList skills;
        std::optional<QUuid> activeSkillID;
    };
    static std::optional<Contents> decode(const QByteArray &bytes);
    static QByteArray encode(const Contents &contents);

Q_SIGNALS:
    void skillsChanged();
    void activeSkillIDChanged();

private:
    void persist();
    void setActiveSkillID(const std::optional<QUuid> &id);

    RecordFile::Document m_file;
    SkillList m_skills;
    std::optional<QUuid> m_activeSkillID;
};
