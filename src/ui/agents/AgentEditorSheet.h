/*
 * Form for one agent, built around an AgentEditor that holds the mode being edited and tells
 * whether anything has changed. AgentsView creates the sheet with two callbacks: onSave passes the
 * agent to AgentsScreen::save, onDismiss calls AgentsScreen::closeEditor. Both lead to the
 * screen's editorChanged signal, and AgentsView closes the sheet in answer to it. The accessors
 * expose single controls of the form to code outside it.
 */
#pragma once

#include "ui/agents/AgentEditor.h"
#include "ui/kit/EditorSheet.h"

#include <functional>

// These types appear here only as pointers, so forward declarations are enough; code that calls
// into them must include their headers.
class FieldFrame;
class NimbrelButton;
class NimbrelStepper;
class NimbrelSwitch;
class SegmentedPicker;
class TextLabel;
class QCheckBox;
class QMenu;
class ToolServers;

// The sheet that creates or edits an agent (660 × 740): identity, mission, model, trigger
// and loop, shell permission, end conditions.
class AgentEditorSheet : public EditorSheet
{
    Q_OBJECT
public:
    // `tools`: the servers whose tools the agent may be given; none leaves the choice out.
    AgentEditorSheet(const AgentEditorMode &mode, ModelStore *models, std::function<void(const Agent &)> onSave,
                     std::function<void()> onDismiss, ToolServers *tools = nullptr, QWidget *parent = nullptr);

    // AgentsView::syncEditor reads the mode's identity through this to decide whether the open
    // sheet already shows what is asked for.
    AgentEditor *editor() const { return m_editor; }
    FieldFrame *nameField() const { return m_name; }
    FieldFrame *missionField() const { return m_mission; }
    QMenu *modelMenu() const { return m_modelMenu; }
    SegmentedPicker *triggerPicker() const { return m_trigger; }
    NimbrelSwitch *loopSwitch() const { return m_loop; }
    NimbrelSwitch *shellSwitch() const { return m_shell; }
    NimbrelSwitch *approvalSwitch() const { return m_approval; }
    QWidget *approvalRow() const { return m_approvalRow; }
    // "Outils": the tools the agent may call, chosen from the servers' lists.
    QMenu *toolsMenu() const { return m_toolsMenu; }
    TextLabel *toolsLabel() const { return m_toolsLabel; }
    QWidget *endlessWarning() const { return m_endlessWarning; }
    TextLabel *intervalHint() const { return m_intervalHint; }
    QCheckBox *iterationsBox() const { return m_iterationsBox; }
    NimbrelStepper *iterationsStepper() const { return m_iterations; }
    QCheckBox *keywordBox() const { return m_keywordBox; }
    FieldFrame *keywordField() const { return m_keyword; }

protected:
    // The answer comes from the AgentEditor and not from the widgets, so an edit counts as a
    // change only once it has reached m_editor.
    bool hasChanges() const override { return m_editor->hasChanges(); }

private:
    void refresh();
    void rebuildModelMenu();
    void rebuildToolsMenu();

    AgentEditor *m_editor;
    ModelStore *m_models;
    FieldFrame *m_name;
    FieldFrame *m_icon;
    NimbrelButton *m_iconMenu;
    FieldFrame *m_mission;
    NimbrelButton *m_modelButton;
    QMenu *m_modelMenu;
    TextLabel *m_noModel;
    SegmentedPicker *m_trigger;
    QWidget *m_periodRow;
    NimbrelStepper *m_period;
    NimbrelSwitch *m_loop;
    NimbrelSwitch *m_shell;
    NimbrelSwitch *m_approval;
    QWidget *m_approvalRow;
    // May stay null, as the constructor's default argument is null. The three tool widgets below
    // start at null as well, so callers of toolsMenu() and toolsLabel() must allow for it. The
    // pointers without an initializer have to be set by the constructor.
    ToolServers *m_tools = nullptr;
    NimbrelButton *m_toolsButton = nullptr;
    QMenu *m_toolsMenu = nullptr;
    TextLabel *m_toolsLabel = nullptr;
    QWidget *m_endlessWarning;
    TextLabel *m_intervalHint;
    QCheckBox *m_iterationsBox;
    NimbrelStepper *m_iterations;
    QCheckBox *m_durationBox;
    NimbrelStepper *m_duration;
    QCheckBox *m_keywordBox;
    FieldFrame *m_keyword;
};
