/*
 * Declares the form as a shell around one SkillEditor: the widgets show and collect text, while
 * the editor holds the values and answers what can be saved or has changed.
 */
#pragma once

#include "ui/kit/EditorSheet.h"
#include "ui/skills/SkillEditor.h"

#include <functional>

class FieldFrame;
class NimbrelButton;
class TextLabel;
class QPlainTextEdit;

// The sheet that creates or edits a skill (620 × 720): identity, the three instructions with
// the prompt they compose, and "Exemples" that prefill them.
class SkillEditorSheet : public EditorSheet
{
    Q_OBJECT
public:
    SkillEditorSheet(const SkillEditorMode &mode, std::function<void(const Skill &)> onSave,
                     std::function<void()> onDismiss, QWidget *parent = nullptr);

    SkillEditor *editor() const { return m_editor; }
    FieldFrame *nameField() const { return m_name; }
    FieldFrame *iconField() const { return m_icon; }
    QPlainTextEdit *roleEdit() const;
    QPlainTextEdit *contextEdit() const;
    QPlainTextEdit *obligationEdit() const;
    NimbrelButton *examplesButton() const { return m_examples; }
    QString previewText() const;

protected:
    bool hasChanges() const override { return m_editor->hasChanges(); }

private:
    void refresh();
    // Copies the editor's fields into the inputs that differ; needed after a change that was not
    // typed.
    void pushFieldsToWidgets();

    SkillEditor *m_editor;
    FieldFrame *m_name;
    FieldFrame *m_icon;
    NimbrelButton *m_iconMenu;
    // Role, context, obligation: the three accessors index it in this order.
    QList<FieldFrame *> m_instructions;
    TextLabel *m_preview;
    NimbrelButton *m_examples;
};
