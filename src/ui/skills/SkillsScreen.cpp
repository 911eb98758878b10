/*
 * Keeps the selection and the open editor in step with the skill store, and tells views about it
 * through three signals. Actions go to the store, whose own signals come back through the
 * constructor's connections as contentChanged. Without a store, the list is empty and the actions
 * store nothing.
 */
#include "ui/skills/SkillsScreen.h"

#include "skills/SkillStore.h"

SkillsScreen::SkillsScreen(SkillStore *store, QObject *parent)
    : QObject(parent)
    , m_store(store)
{
    if (!store)
        return;
    // The selection is checked first, so that listeners to contentChanged don't find the id of a
    // skill that is gone.
    connect(store, &SkillStore::skillsChanged, this, [this] {
        keepSelectionValid();
        Q_EMIT contentChanged();
    });
    connect(store, &SkillStore::activeSkillIDChanged, this, &SkillsScreen::contentChanged);
}

const SkillList &SkillsScreen::skills() const
{
    // Static because a reference is returned, and it must outlive the call when there is no store.
    static const SkillList none;
    return m_store ? m_store->skills() : none;
}

QString SkillsScreen::countLabel(qsizetype count)
{
    if (count == 0)
        return QStringLiteral("Aucune compétence");
    if (count == 1)
        return QStringLiteral("1 compétence");
    return QString::number(count) + QStringLiteral(" compétences");
}

void SkillsScreen::select(const std::optional<QUuid> &id)
{
    if (m_selection == id)
        return;
    m_selection = id;
    Q_EMIT selectionChanged();
}

std::optional<Skill> SkillsScreen::selectedSkill() const
{
    if (!m_selection)
        return std::nullopt;
    for (const Skill &skill : skills()) {
        if (skill.id == *m_selection)
            return skill;
    }
    return std::nullopt;
}

bool SkillsScreen::isActive(const Skill &skill) const
{
    return m_store && m_store->activeSkillID() == skill.id;
}

void SkillsScreen::openEditor(const SkillEditorMode &mode)
{
    m_editor = mode;
    Q_EMIT editorChanged();
}

void SkillsScreen::closeEditor()
{
    if (!m_editor)
        return;
    m_editor.reset();
    Q_EMIT editorChanged();
}

void SkillsScreen::toggleActive(const Skill &skill)
{
    if (m_store)
        m_store->setActive(skill, !isActive(skill));
}

void SkillsScreen::remove(const Skill &skill)
{
    if (m_store)
        m_store->remove(skill);
    // Does nothing if the store's signal has already cleared the selection through
    // keepSelectionValid.
    if (m_selection == skill.id)
        select(std::nullopt);
}

void SkillsScreen::duplicate(const Skill &skill)
{
    if (!m_store)
        return;
    Skill copy{.name = skill.name + QStringLiteral(" (copie)"), .icon = skill.icon, .role = skill.role,
               .context = skill.context, .obligation = skill.obligation};
    // The copy doesn't take over the original's id. It is added before being selected, so that
    // selectedSkill can find it.
    m_store->add(copy);
    select(copy.id);
}

void SkillsScreen::save(const Skill &skill)
{
    if (!m_store)
        return;
    // Read before closeEditor, which resets m_editor. With no editor open, the skill counts as
    // new.
    const bool creating = !m_editor || m_editor->creating();
    if (creating)
        m_store->add(skill);
    else
        m_store->update(skill);
    closeEditor();
    select(skill.id);
}

void SkillsScreen::openFirstIfRequested(const QString &variable)
{
    // variable is the value, not its name: "1" passes, "true" or " 1" does not.
    if (variable != QLatin1String("1") || m_selection || skills().isEmpty())
        return;
    select(skills().first().id);
}

void SkillsScreen::keepSelectionValid()
{
    if (m_selection && !selectedSkill())
        select(std::nullopt);
}
