#pragma once

#include "agents/AgentRunner.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class LogicalTextView;
class NimbrelButton;
class SheetOverlay;
class TextLabel;

// Asks the user about one command of an agent: its agent, the exact command (selectable,
// monospaced, in the order the shell reads it: plain text, left to right, never reordered by
// bidirectional text) and where it would run, with "Exécuter", "Ignorer" and "Arrêter l'agent".
class ApprovalSheet : public QWidget
{
    Q_OBJECT
public:
    explicit ApprovalSheet(const CommandApproval &approval, QWidget *parent = nullptr);

    const CommandApproval &approval() const { return m_approval; }
    NimbrelButton *button(AgentRunner::Approval answer) const;
    QString commandText() const;
    LogicalTextView *commandView() const { return m_command; }
    QString titleText() const;

    // "L'agent « … » attend votre accord": the sheet's title and the desktop notification's.
    static QString title(const QString &agentName);

Q_SIGNALS:
    // Once: the first answer turns the buttons off while the sheet fades out.
    void answered(AgentRunner::Approval answer);

protected:
    // Escape is "Ignorer", never "Exécuter": the command is not run and the agent goes on.
    void keyPressEvent(QKeyEvent *event) override;

private:
    CommandApproval m_approval;
    TextLabel *m_title;
    LogicalTextView *m_command;
    QHash<int, NimbrelButton *> m_buttons;
};

// Shows the approval sheet over the window while the runner waits for an answer, and closes
// it when the wait ends (answered, ignored after 5 minutes, run stopped). When the window is
// not in front, the desktop is notified too.
class ApprovalPresenter : public QObject
{
    Q_OBJECT
public:
    using Notifier = std::function<void(const QString &summary, const QString &body)>;

    // `owner` gives the window the sheet covers.
    ApprovalPresenter(AgentRunner *runner, QWidget *owner, Notifier notify = {});

    ApprovalSheet *sheet() const { return m_sheet; }
    SheetOverlay *overlay() const { return m_overlay; }

private:
    void sync();

    QPointer<AgentRunner> m_runner;
    QWidget *m_owner;
    Notifier m_notify;
    QPointer<SheetOverlay> m_overlay;
    QPointer<ApprovalSheet> m_sheet;
};
