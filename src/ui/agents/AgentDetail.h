#pragma once

#include "ui/agents/AgentsScreen.h"
#include "ui/kit/Theme.h"

#include <QWidget>

#include <functional>

class AgentLogModel;
class AgentLogView;
class IconTile;
class NimbrelButton;
class NimbrelPanel;
class TextLabel;
class QHBoxLayout;

struct StatusLook
{
    Tint colour;
    QString word;
    bool pulsing;
};

// A capsule with a status dot and the run status in a word.
class StatusBadge : public QWidget
{
    Q_OBJECT
public:
    explicit StatusBadge(const AgentRunStatus &status, QWidget *parent = nullptr);
    // "En cours" (mint, pulsing), "En pause", "Terminé", "Arrêté", "Échec".
    static StatusLook look(const AgentRunStatus &status);
    QString word() const { return m_look.word; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    StatusLook m_look;
};

// The detail pane of one agent: header, mission, execution settings, the live log of its
// run, and a bar of controls at the bottom.
class AgentDetail : public QWidget
{
    Q_OBJECT
public:
    using Action = AgentsScreen::Action;

    AgentDetail(const Agent &agent, const QString &modelName, AgentLogModel *log,
                std::function<void(Action)> onAction, QWidget *parent = nullptr);

    // Follows the run of the agent (none when it has none): badge, log, controls.
    void setRun(const std::optional<AgentRun> &run);

    // "Prochain lancement à 14:30" under the execution settings; empty hides it.
    void setNextStart(const QString &text);
    // A line beside the controls saying why an action did nothing; empty hides it.
    void setNotice(const QString &text);
    QString nextStart() const;
    QString notice() const;

    // The control for `action`, when the bar (or the log) shows it.
    NimbrelButton *button(Action action) const;
    StatusBadge *badge() const { return m_badge; }
    AgentLogView *logView() const { return m_logView; }
    QString runSummary() const;

private:
    void rebuildControls(const std::optional<AgentRun> &run);

    Agent m_agent;
    std::function<void(Action)> m_onAction;
    IconTile *m_tile;
    QHBoxLayout *m_nameRow;
    StatusBadge *m_badge = nullptr;
    NimbrelPanel *m_logPanel;
    TextLabel *m_summary;
    AgentLogView *m_logView;
    QHBoxLayout *m_controls;
    QHash<int, NimbrelButton *> m_buttons;
    QHash<int, NimbrelButton *> m_logButtons;
    TextLabel *m_nextStart;
    TextLabel *m_notice;
    QString m_controlsKey;
};
