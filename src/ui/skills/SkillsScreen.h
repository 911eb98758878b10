#pragma once

#include "skills/Skill.h"
#include "skills/SkillStore.h"

#include <QObject>
#include <QPointer>

#include <optional>


// Which sheet the skill editor shows: a new skill, or the given one.
struct SkillEditorMode
{
    std::optional<Skill> edited; // none: create

    bool creating() const { return !edited; }
    // One sheet per mode: "create", or the skill's id.
    QString identity() const { return edited ? edited->id.toString(QUuid::WithoutBraces) : QStringLiteral("create"); }
    friend bool operator==(const SkillEditorMode &, const SkillEditorMode &) = default;
};

// The state of the skills space, apart from its widgets: the selected skill, the editor
// being shown, and what the list and the detail pane do with the shared store.
class SkillsScreen : public QObject
{
    Q_OBJECT

public:
    explicit SkillsScreen(SkillStore *store, QObject *parent = nullptr);

    SkillStore *store() const { return m_store; }
    const SkillList &skills() const;
    // "Aucune compétence", "1 compétence", "N compétences".
    static QString countLabel(qsizetype count);

    std::optional<QUuid> selection() const { return m_selection; }
    void select(const std::optional<QUuid> &id);
    // The selected skill when it still exists.
    std::optional<Skill> selectedSkill() const;
    bool isActive(const Skill &skill) const;

    const std::optional<SkillEditorMode> &editor() const { return m_editor; }
    void openEditor(const SkillEditorMode &mode);
    void closeEditor();

    // The detail pane's and the rows' actions.
    void toggleActive(const Skill &skill);
    void remove(const Skill &skill);
    // A new skill with the same texts, named "<name> (copie)", first in the list and shown.
    void duplicate(const Skill &skill);
    // The editor's save: added first when created, replaced in place when edited; then shown.
    void save(const Skill &skill);

    // With NIMBREL_OPEN_FIRST_SKILL exactly "1" and nothing selected, the first skill.
    void openFirstIfRequested(const QString &variable);

Q_SIGNALS:
    void selectionChanged();
    void editorChanged();
    // A skill or the active skill changed: rows and detail repaint.
    void contentChanged();

private:
    void keepSelectionValid();

    QPointer<SkillStore> m_store;
    std::optional<QUuid> m_selection;
    std::optional<SkillEditorMode> m_editor;
};
