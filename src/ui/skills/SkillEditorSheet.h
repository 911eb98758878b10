#pragma once

#include "ui/skills/SkillEditor.h"

#include <QWidget>

#include <functional>

class FieldFrame;
class IconTile;
class NimbrelButton;
class TextLabel;
class QPlainTextEdit;

// The sheet that creates or edits a skill (620 × 720): identity, the three instructions with
// the prompt they compose, and "Exemples" that prefill them.
class SkillEditorSheet : public QWidget
{
    Q_OBJECT
public:
    static constexpr QSize sheetSize{620, 720};
    // A short window still shows the whole sheet: its body scrolls.
    static constexpr int minimumHeight = 420;

    SkillEditorSheet(const SkillEditorMode &mode, std::function<void(const Skill &)> onSave,
                     std::function<void()> onDismiss, QWidget *parent = nullptr);

    SkillEditor *editor() const { return m_editor; }
    FieldFrame *nameField() const { return m_name; }
    FieldFrame *iconField() const { return m_icon; }
    QPlainTextEdit *roleEdit() const;
    QPlainTextEdit *contextEdit() const;
    QPlainTextEdit *obligationEdit() const;
    NimbrelButton *saveButton() const { return m_save; }
    // Takes the full height when `available` allows it, less (never below the minimum) otherwise.
    void fitHeight(int available);
    NimbrelButton *cancelButton() const { return m_cancel; }
    NimbrelButton *examplesButton() const { return m_examples; }
    QString previewText() const;

private:
    void refresh();
    void pushFieldsToWidgets();

    SkillEditor *m_editor;
    IconTile *m_tile;
    FieldFrame *m_name;
    FieldFrame *m_icon;
    NimbrelButton *m_iconMenu;
    QList<FieldFrame *> m_instructions;
    TextLabel *m_preview;
    NimbrelButton *m_examples;
    NimbrelButton *m_cancel;
    NimbrelButton *m_save;
};
