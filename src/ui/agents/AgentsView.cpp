/*
 * Builds the agent list and the detail pane from AgentsScreen and keeps them in step with its
 * signals. Clicks and menu entries go to the screen, whose signals come back here: a change of
 * content or selection rebuilds both panes, while a change of the run goes through followRun(),
 * which updates the log and the shown detail in place. The editor sheet follows the screen's
 * editor state in the same way, so opening and closing it starts there. Copying and saving the log
 * are handled here because they need the clipboard and a file dialog.
 */
#include "ui/agents/AgentsView.h"

#include "ui/agents/AgentDetail.h"
#include "ui/agents/AgentEditorSheet.h"
#include "ui/agents/AgentLogModel.h"
#include "ui/agents/ApprovalSheet.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/ListElements.h"
#include "ui/shell/SheetOverlay.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>

namespace {

struct RowStyle
{
    qreal tile = 34;
    TextStyle name{Type::body, Type::semibold};
    TextStyle line{Type::small, Type::regular};
    int textSpacing = Space::xxs;
};

// Shared by the rows agentRow() builds, so a change of measure here applies to the whole list.
const RowStyle rowStyle;

// Tile ┬ name / model · trigger (· ∞) ┬ stretch ┬ "En cours" while its run holds the runner
SelectableRow *agentRow(const Agent &agent, const QString &line, bool running, bool selected)
{
    auto *row = new SelectableRow;
    row->setSelected(selected);
    QHBoxLayout *layout = row->contentLayout();
    layout->addWidget(new IconTile(agent.iconSymbol(), running ? NimbrelTheme::mint() : NimbrelTheme::indigo(),
                                   rowStyle.tile));
    auto *text = new QVBoxLayout;
    text->setSpacing(rowStyle.textSpacing);
    text->addWidget(new ElidedLabel(agent.name, rowStyle.name));
    text->addWidget(new ElidedLabel(line, rowStyle.line, Tint::secondary()));
    layout->addLayout(text, 1);
    if (running)
        layout->addWidget(new StatusBadge(AgentRunStatus::running()), 0, Qt::AlignVCenter);
    row->setAccessibleName(agent.name);
    return row;
}

} // namespace

AgentsView::AgentsView(const AppContext &context, QWidget *parent)
    : ListDetailSplit({QStringLiteral("Agents"), QStringLiteral("Créer un nouvel agent"),
                       QStringLiteral("bolt.horizontal.circle"), QStringLiteral("Les agents utilisent vos modèles locaux.")},
                      parent)
    , m_screen(new AgentsScreen(context, this))
    , m_tools(context.tools)
    , m_log(new AgentLogModel(AgentRunnerConfig().maxLogEntries, this))
{
    // The empty braces make an AgentEditorMode with no agent, which is the mode that creates one.
    connect(addButton(), &QAbstractButton::clicked, m_screen, [this] { m_screen->openEditor({}); });
    connect(m_screen, &AgentsScreen::contentChanged, this, [this] {
        rebuildList();
        rebuildDetail();
    });
    connect(m_screen, &AgentsScreen::selectionChanged, this, [this] {
        rebuildList();
        rebuildDetail();
    });
    connect(m_screen, &AgentsScreen::runChanged, this, &AgentsView::followRun);
    connect(m_screen, &AgentsScreen::editorChanged, this, &AgentsView::syncEditor);
    // The next start is set on the detail already shown, without a rebuild. The detail pane holds
    // the empty state when nothing is selected, hence both tests.
    connect(m_screen, &AgentsScreen::scheduleChanged, this, [this] {
        const std::optional<Agent> agent = m_screen->selectedAgent();
        if (AgentDetail *shown = detail(); shown && agent)
            shown->setNextStart(m_screen->nextStartText(*agent));
    });
    connect(m_screen, &AgentsScreen::launchRefusalChanged, this, [this] {
        if (AgentDetail *shown = detail())
            shown->setNotice(m_screen->launchRefusal());
    });
    // Created once here and then left to itself: it watches the runner and shows its sheet over
    // this view's window.
    m_approval = new ApprovalPresenter(context.runner, this);

    // No signal announces the state the screen starts with, so both panes are built once by hand.
    rebuildList();
    rebuildDetail();
}

void AgentsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // std::exchange returns the old flag: false on the first show, which goes on to the automatic
    // selection, and true on later ones, which stop here. Showing the view again thus never
    // changes what the user selected.
    if (std::exchange(m_appeared, true))
        return;
    m_screen->openFirstIfRequested(qEnvironmentVariable("NIMBREL_OPEN_FIRST_AGENT"));
}

QString AgentsView::subtitle() const
{
    return AgentsScreen::countLabel(m_screen->agents().size());
}

AgentDetail *AgentsView::detail() const
{
    // Null while the empty state is shown, so callers must test it. emptyDetail() is the
    // counterpart and is null while an agent's detail is shown.
    return qobject_cast<AgentDetail *>(detailWidget());
}

AgentEditorSheet *AgentsView::editorSheet() const
{
    return m_sheet;
}

EmptyStateView *AgentsView::emptyDetail() const
{
    return qobject_cast<EmptyStateView *>(detailWidget());
}

// Makes all rows anew from the screen's agents and records in m_listKey which of them was drawn as
// running. followRun() compares against that key to tell whether the rows are still right.
void AgentsView::rebuildList()
{
    setSubtitle(subtitle());
    QList<SelectableRow *> rows;
    QString key;
    for (const Agent &agent : m_screen->agents()) {
        const bool running = m_screen->isRunning(agent);
        if (running)
            key = agent.id.toString();
        SelectableRow *row = agentRow(agent, m_screen->rowLine(agent), running, m_screen->selection() == agent.id);
        // The id is captured by value, because the loop's reference to the agent ends with the
        // store's current list while the row lives on. The context menu below copies the whole
        // agent for the same reason.
        connect(row, &QAbstractButton::clicked, m_screen, [this, id = agent.id] { m_screen->select(id); });
        row->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(row, &QWidget::customContextMenuRequested, this,
                [this, row, agent](const QPoint &position) { showRowMenu(agent, row->mapToGlobal(position)); });
        rows << row;
    }
    // Must be written in the same form as the key in followRun(), toString() with its braces; a
    // different form would never match, and each new log line would rebuild the list.
    m_listKey = key;
    ListEmptyBlock *empty = nullptr;
    if (rows.isEmpty())
        empty = new ListEmptyBlock(QStringLiteral("person.3"), QStringLiteral("Aucun agent"),
                                   QStringLiteral("Créez un agent autonome avec une mission, un modèle et des "
                                                  "conditions de fin."),
                                   QStringLiteral("Créer un agent"), [this] { m_screen->openEditor({}); });
    setRows(rows, empty);
}

void AgentsView::showRowMenu(const Agent &agent, const QPoint &position)
{
    // popup() returns at once, so the menu has to outlive this function: it deletes itself on
    // closing, and its actions hold their own copies of the agent.
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    connect(menu->addAction(QStringLiteral("Modifier")), &QAction::triggered, m_screen,
            [this, agent] { m_screen->openEditor({agent}); });
    // Deleting from the list does not stop a run of the agent (its actions stop, though).
    connect(menu->addAction(QStringLiteral("Supprimer")), &QAction::triggered, m_screen,
            [this, agent] { m_screen->perform(AgentsScreen::Action::Delete, agent); });
    menu->popup(position);
}

void AgentsView::rebuildDetail()
{
    if (const std::optional<Agent> agent = m_screen->selectedAgent()) {
        // The callback keeps a copy of the agent as it is now. An edit reaches the pane's actions
        // through a rebuild, which makes a new callback.
        auto *shown = new AgentDetail(*agent, m_screen->modelLabel(agent->modelID), m_log,
                                      [this, agent = *agent](AgentsScreen::Action action) { perform(action, agent); });
        shown->setNextStart(m_screen->nextStartText(*agent));
        shown->setNotice(m_screen->launchRefusal());
        setDetail(shown);
    } else
        setDetail(new EmptyStateView(QStringLiteral("person.3"), QStringLiteral("Pilotez vos agents"),
                                     QStringLiteral("Donnez une mission à un modèle local, choisissez un déclencheur "
                                                    "et suivez chaque itération dans le journal d'exécution."),
                                     NimbrelTheme::mint(), QStringLiteral("Créer un agent"),
                                     [this] { m_screen->openEditor({}); }));
    // A new detail knows nothing of the run yet; this hands it over and brings the log in line
    // with the new selection. With no selection it empties the log.
    followRun();
}

// Runs on each change of the run, down to a single log line, so it updates what is there and
// leaves the list alone unless the running agent changed. If the selected agent is not the
// runner's, `run` is empty: the log loses its rows and the detail is told there is no run.
void AgentsView::followRun()
{
    const std::optional<Agent> agent = m_screen->selectedAgent();
    const std::optional<AgentRun> run = agent ? m_screen->runOf(*agent) : std::nullopt;
    m_log->sync(run);
    if (AgentDetail *shown = detail())
        shown->setRun(run);
    // The rows only show which agent runs; rebuild them when that changes (a stop included).
    const std::optional<Agent> &assigned = m_screen->runner() ? m_screen->runner()->assignedAgent() : std::nullopt;
    // The conditional mixes an optional with std::nullopt, so it yields a temporary; binding it to
    // a const reference keeps it alive to the end of the function.
    const std::optional<AgentRun> &active = m_screen->runner() ? m_screen->runner()->activeRun() : std::nullopt;
    // When agent A starts, the key goes from empty to A's id and the list is rebuilt with its
    // badge. Further log lines give the same id and change nothing. When A stops, the key is empty
    // again and differs from m_listKey, so the badge goes.
    const QString key = assigned && active && active->status.isActive() ? assigned->id.toString() : QString();
    if (key != m_listKey)
        rebuildList();
}

// Handles the two log actions here and passes the others to the screen, whose own perform()
// ignores these two. CopyLog takes the text from the log model, which followRun() fills with the
// selected agent's run.
void AgentsView::perform(AgentsScreen::Action action, const Agent &agent)
{
    switch (action) {
    case AgentsScreen::Action::CopyLog:
        QGuiApplication::clipboard()->setText(m_log->plainText());
        break;
    case AgentsScreen::Action::SaveLog: {
        const QString path = QFileDialog::getSaveFileName(
            this, QStringLiteral("Enregistrer le journal…"),
            QDir::home().filePath(agent.name + QStringLiteral(" — journal.txt")), QStringLiteral("Texte (*.txt)"));
        // The dialog returns an empty path when the user cancels; nothing is written and no
        // message appears.
        if (path.isEmpty())
            break;
        if (const std::optional<QString> problem = m_screen->saveLog(agent, path))
            QMessageBox::warning(this, QStringLiteral("Enregistrer le journal…"), *problem);
        break;
    }
    default:
        m_screen->perform(action, agent);
        break;
    }
}

// Brings the sheet in line with the screen's editor state and never changes that state itself. No
// mode closes the sheet; a mode with another identity opens a new one.
void AgentsView::syncEditor()
{
    const std::optional<AgentEditorMode> &mode = m_screen->editor();
    if (!mode) {
        if (m_sheet && m_sheets)
            m_sheets->close();
        m_sheet = nullptr;
        return;
    }
    // Asking again for the same agent, or for "create" while a new agent is being written, keeps
    // the open sheet and what was typed in it.
    if (m_sheet && m_sheet->editor()->mode().identity() == mode->identity())
        return;
    // Neither callback closes the sheet directly: save() and closeEditor() reset the screen's
    // mode, editorChanged brings control back to this method, and the branch above closes it.
    m_sheet = new AgentEditorSheet(
        *mode, m_screen->models(), [this](const Agent &agent) { m_screen->save(agent); },
        [this] { m_screen->closeEditor(); }, m_tools);
    sheets()->open(m_sheet);
}

SheetOverlay *AgentsView::sheets()
{
    // Made on first use and not in the constructor, when the view may not be in its final window
    // yet. m_sheets is a QPointer, so an overlay destroyed in the meantime is made again.
    if (!m_sheets) {
        m_sheets = SheetOverlay::overWindowOf(this);
        // Escape or a click beside the editor: it asks first when something was changed.
        connect(m_sheets, &SheetOverlay::dismissRequested, m_screen, [this] {
            if (m_sheet)
                m_sheet->requestDismiss();
            else
                m_screen->closeEditor();
        });
    }
    return m_sheets;
}
