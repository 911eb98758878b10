#pragma once

#include "ui/agents/AgentsScreen.h"
#include "ui/kit/ListDetailSplit.h"

#include <QPointer>

class ToolServers;
class AgentDetail;
class AgentEditorSheet;
class AgentLogModel;
class ApprovalPresenter;
class EmptyStateView;
class SheetOverlay;

// The agents space: the agents in a sidebar with their state, the selected agent's detail
// with its live log and controls, and the editor sheet.
class AgentsView : public ListDetailSplit
{
    Q_OBJECT
public:
    explicit AgentsView(const AppContext &context, QWidget *parent = nullptr);

    AgentsScreen *screen() const { return m_screen; }
    AgentLogModel *logModel() const { return m_log; }
    AgentDetail *detail() const;
    EmptyStateView *emptyDetail() const;
    AgentEditorSheet *editorSheet() const;
    QString subtitle() const;
    ApprovalPresenter *approval() const { return m_approval; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void rebuildList();
    void rebuildDetail();
    void followRun();
    void syncEditor();
    void showRowMenu(const Agent &agent, const QPoint &position);
    // The detail pane's actions; copying and saving the log need the clipboard and a dialog.
    void perform(AgentsScreen::Action action, const Agent &agent);

    AgentsScreen *m_screen;
    ToolServers *m_tools; // the tools the editor offers
    AgentLogModel *m_log;
    ApprovalPresenter *m_approval;
    SheetOverlay *sheets();
    QPointer<SheetOverlay> m_sheets;
    QPointer<AgentEditorSheet> m_sheet;
    // What the list shows of the run: the active agent and whether it runs.
    QString m_listKey;
    bool m_appeared = false;
};
