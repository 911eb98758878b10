/*
 * Lets the user decide about a command that an agent wants to run. ApprovalPresenter listens to
 * the runner's pendingApprovalChanged and makes the window match: a pending approval opens an
 * ApprovalSheet on an overlay, and none closes it. The answer travels the other way, from a button
 * through the sheet's answered signal to the runner's answerApproval. Answering does not close the
 * sheet directly; a later sync that finds nothing pending does.
 */
#include "ui/agents/ApprovalSheet.h"

#include <QKeyEvent>

#include "agents/CommandCharacters.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/LogicalText.h"
#include "ui/shell/DesktopNotification.h"
#include "ui/shell/SheetOverlay.h"

#include <QDir>
#include <QVBoxLayout>

namespace {

struct ApprovalStyle
{
    QSize size{560, 360};
    QMargins padding{Space::page, Space::xxxl, Space::page, Space::xxxl};
    int spacing = Space::xl;
    qreal tile = 40;
    TextStyle title{Type::title3, Type::bold};
    TextStyle line{Type::callout, Type::regular};
    TextStyle command{Type::body, Type::regular};
    TextStyle label{Type::small, Type::semibold};
};

const ApprovalStyle approvalStyle;

} // namespace

// ┌ pad ──────────────────────────────────────────────┐
// │ tile ┬ L'agent « … » attend votre accord          │
// │      └ what happens without an answer             │
// │ Commande                                          │
// │ ┌ command, monospaced, selectable ──────────────┐ │
// │ └───────────────────────────────────────────────┘ │
// │ Dossier : /home/…                                 │
// │ stretch                                           │
// │ Arrêter l'agent ┬ stretch ┬ Ignorer ┬ Exécuter    │
// └───────────────────────────────────────────────────┘
ApprovalSheet::ApprovalSheet(const CommandApproval &approval, QWidget *parent)
    : QWidget(parent)
    , m_approval(approval)
{
    // The width is fixed at 560, while 360 is only the least height, so a long command or folder
    // can make the sheet taller.
    setFixedWidth(approvalStyle.size.width());
    setMinimumHeight(approvalStyle.size.height());
    resize(approvalStyle.size);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(approvalStyle.padding);
    column->setSpacing(approvalStyle.spacing);

    auto *header = new QHBoxLayout;
    header->setSpacing(Space::l);
    header->addWidget(new IconTile(QStringLiteral("hand.raised"), NimbrelTheme::amber(), approvalStyle.tile), 0, Qt::AlignTop);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(Space::xxs);
    m_title = new TextLabel(title(approval.agentName), approvalStyle.title);
    // An agent's name is free text: as plain text, a name containing "<b>" is shown as typed
    // instead of being read as markup.
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWrapping();
    titles->addWidget(m_title);
    auto *line = new TextLabel(QStringLiteral("Il demande à exécuter cette commande. Sans réponse dans les 5 minutes, "
                                              "elle est ignorée."),
                               approvalStyle.line, Tint::secondary());
    line->setWrapping();
    titles->addWidget(line);
    header->addLayout(titles, 1);
    column->addLayout(header);

    auto *commandBlock = new QVBoxLayout;
    commandBlock->setSpacing(Space::sm);
    commandBlock->addWidget(new SectionLabel(QStringLiteral("Commande")));
    // Laid out as the shell reads it: letters of a right-to-left script keep their stored
    // order, so "mv א ב" cannot look like "mv ב א". (A command with bidirectional or other
    // hidden characters never reaches this sheet: the runner refuses it.)
    m_command = new LogicalTextView(approval.command, monospaceFont(approvalStyle.command));
    m_command->setAccessibleName(QStringLiteral("Commande"));
    commandBlock->addWidget(new TintedBox(m_command, NimbrelTheme::amber()));
    // With no working directory given, the application's current one is shown, so the line names a
    // folder in both cases.
    const QString directory = approval.workingDirectory.isEmpty() ? QDir::currentPath() : approval.workingDirectory;
    // The folder is part of what runs: shown the same way, any hidden character written out.
    auto *where = new LogicalTextView(QStringLiteral("Dossier : ")
                                          + CommandCharacters::writtenOut(QDir::toNativeSeparators(directory)),
                                      approvalStyle.line.font(), Tint::secondary());
    commandBlock->addWidget(where);
    column->addLayout(commandBlock);
    column->addStretch(1);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(Space::ml);
    // The footer's buttons from left to right. The stretch added after "Arrêter l'agent" pushes
    // the other two to the right edge, away from it.
    const struct
    {
        AgentRunner::Approval answer;
        NimbrelButton *button;
    } choices[] = {
        {AgentRunner::Approval::StopAgent, new NimbrelButton(QStringLiteral("Arrêter l'agent"), QStringLiteral("stop.fill"),
                                                             ButtonStyle::secondary(NimbrelTheme::coral()))},
        {AgentRunner::Approval::Skip, new NimbrelButton(QStringLiteral("Ignorer"), QString(), ButtonStyle::secondary())},
        {AgentRunner::Approval::Run, new NimbrelButton(QStringLiteral("Exécuter"), QStringLiteral("play.fill"),
                                                       ButtonStyle::primary())},
    };
    for (const auto &choice : choices) {
        m_buttons.insert(int(choice.answer), choice.button);
        footer->addWidget(choice.button);
        if (choice.answer == AgentRunner::Approval::StopAgent)
            footer->addStretch(1);
        // The buttons go off before the signal is sent, so a double click, or Escape during the
        // fade, cannot send a second answer. The answer is captured by value because choices is
        // local to the constructor.
        connect(choice.button, &QAbstractButton::clicked, this, [this, answer = choice.answer] {
            for (NimbrelButton *button : std::as_const(m_buttons))
                button->setEnabled(false);
            Q_EMIT answered(answer);
        });
    }
    column->addLayout(footer);
}

QString ApprovalSheet::title(const QString &agentName)
{
    return QStringLiteral("L'agent « ") + agentName + QStringLiteral(" » attend votre accord");
}

// Escape clicks the button rather than emitting answered itself, so it takes the same path and
// turns the buttons off too. With a modifier held, or once an answer was given, the key goes on to
// QWidget.
void ApprovalSheet::keyPressEvent(QKeyEvent *event)
{
    NimbrelButton *skip = button(AgentRunner::Approval::Skip);
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && skip && skip->isEnabled()) {
        event->accept();
        skip->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Null when no button is stored under the answer. The key is converted to int just as in the
// constructor.
NimbrelButton *ApprovalSheet::button(AgentRunner::Approval answer) const
{
    return m_buttons.value(int(answer));
}

QString ApprovalSheet::commandText() const
{
    return m_command->text();
}

QString ApprovalSheet::titleText() const
{
    return m_title->text();
}

// ---------------------------------------------------------------------------------------

ApprovalPresenter::ApprovalPresenter(AgentRunner *runner, QWidget *owner, Notifier notify)
    : QObject(owner)
    , m_runner(runner)
    , m_owner(owner)
    , m_notify(notify ? std::move(notify) : Notifier(&DesktopNotification::post))
{
    // A null runner is accepted: nothing is connected and no sheet ever appears.
    if (m_runner)
        connect(m_runner, &AgentRunner::pendingApprovalChanged, this, &ApprovalPresenter::sync);
}

// Compares what the runner waits for with what is on screen, so repeated signals for one request
// change nothing.
void ApprovalPresenter::sync()
{
    const OptionalCommandApproval pending = m_runner ? m_runner->pendingApproval() : std::nullopt;
    if (!pending) {
        if (m_overlay && m_sheet)
            m_overlay->close();
        // Cleared at once, without waiting for the overlay to finish closing: the next request,
        // even for an identical command, then gets a new sheet with its buttons enabled.
        m_sheet = nullptr;
        return;
    }
    // Keeping the sheet of an unchanged request preserves its focus and its disabled buttons, and
    // avoids a second notification.
    if (m_sheet && m_sheet->approval() == *pending)
        return;
    if (!m_overlay) {
        // Its own layer, above any editor: the run waits for this answer alone. A click
        // beside it or Escape answers nothing; the sheet's buttons do.
        m_overlay = SheetOverlay::overWindowOf(m_owner);
    }
    m_sheet = new ApprovalSheet(*pending);
    // The runner may be destroyed while the sheet is open; m_runner is then null and the answer is
    // dropped.
    connect(m_sheet, &ApprovalSheet::answered, this, [this](AgentRunner::Approval answer) {
        if (m_runner)
            m_runner->answerApproval(answer);
    });
    m_overlay->open(m_sheet);
    m_overlay->raise();
    // The keyboard starts on "Ignorer": Return or Escape there never runs the command.
    m_sheet->button(AgentRunner::Approval::Skip)->setFocus();
    // Meant for a user who is in another window. It is reached once per sheet, because an
    // unchanged request returns earlier.
    if (!m_owner->window()->isActiveWindow() && m_notify)
        m_notify(ApprovalSheet::title(pending->agentName), pending->command);
}
