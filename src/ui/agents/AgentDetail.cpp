/*
 * Builds the detail pane of an agent and keeps it in step with that agent's run. The constructor
 * lays out the whole page once from a copy of the agent and ends by calling setRun with no run;
 * from then on setRun swaps the badge, shows or hides the log panel and has the control bar
 * rebuilt. Clicks on the log buttons and on the bar both end in the one onAction callback, which
 * gets an Action value and leaves the work to the caller. Name, mission and execution settings are
 * written only in the constructor, so an edited agent needs a new pane.
 */
#include "ui/agents/AgentDetail.h"

#include "ui/agents/AgentLogView.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/ListElements.h"

#include <QGridLayout>
#include <QPainter>
#include <QScrollArea>

namespace {

// Sizes and text styles of the badge and the pane, held by one const instance, so that the layout
// code below refers to names and a measure shared by several places is changed once.
struct AgentDetailStyle
{
    int maxWidth = 900;
    QMargins padding{Space::hero, Space::hero - Space::s, Space::hero, Space::hero};
    QMargins barPadding{Space::hero, Space::l, Space::hero, Space::l};
    int spacing = Space::xxxl;
    qreal headerTile = 52;
    TextStyle name{Type::largeTitle, Type::bold};
    TextStyle body{Type::body, Type::regular};
    TextStyle rowLabel{Type::body, Type::regular};
    TextStyle rowValue{Type::body, Type::semibold};
    TextStyle badge{Type::small, Type::semibold};
    QMargins badgePadding{Space::m, Space::xs, Space::m, Space::xs};
    // Opacity of the capsule behind the badge: the status colour at 14 %, so that the dot and the
    // word, drawn in the same colour at full strength, stay readable on it.
    qreal badgeFill = 0.14;
    int panelPadding = 16;
    int logPadding = 14;
    qreal panelRadius = 15;
    TextStyle notice{Type::callout, Type::semibold};
    // Starts from the secondary button style and overrides label, symbol size and padding, which
    // leaves the rest of that style to follow the kit. The lambda runs once, when the style
    // instance is constructed.
    ButtonStyle logButton = [] {
        ButtonStyle style = ButtonStyle::secondary();
        style.label = TextStyle{Type::small, Type::semibold};
        style.symbolSize = Type::small;
        style.paddingH = Space::ml;
        style.paddingV = Space::xs;
        return style;
    }();
};

const AgentDetailStyle agentDetailStyle;

// Makes a titled panel whose section label is already the first item of its content layout;
// callers append below it. The panel has no parent yet, so the caller must add it to a layout,
// which then gives it an owner.
NimbrelPanel *panel(const QString &title, int padding = agentDetailStyle.panelPadding)
{
    auto *box = new NimbrelPanel(nullptr, true, CardStyle::with(padding, agentDetailStyle.panelRadius));
    box->contentLayout()->setSpacing(Space::ml);
    box->contentLayout()->addWidget(new SectionLabel(title));
    return box;
}

} // namespace

// ---------------------------------------------------------------------------------------
// StatusBadge
//
//   ( pad ┬ dot ┬ sm ┬ word ┬ pad )

StatusLook StatusBadge::look(const AgentRunStatus &status)
{
    // Each kind returns its own look except Failed, which breaks out to the return after the
    // switch; that last return also covers a value outside the enumerators. Without a default
    // label, a compiler that checks enum switches can point out a kind added later.
    switch (status.kind) {
    case AgentRunStatus::Kind::Running:
        return {NimbrelTheme::mint(), QStringLiteral("En cours"), true};
    case AgentRunStatus::Kind::Waiting:
        return {NimbrelTheme::amber(), QStringLiteral("En attente"), true};
    case AgentRunStatus::Kind::Approval:
        return {NimbrelTheme::amber(), QStringLiteral("En attente de votre accord"), true};
    case AgentRunStatus::Kind::Paused:
        return {NimbrelTheme::amber(), QStringLiteral("En pause"), false};
    case AgentRunStatus::Kind::Finished:
        return {NimbrelTheme::blue(), QStringLiteral("Terminé"), false};
    case AgentRunStatus::Kind::Stopped:
        return {Tint::secondary(), QStringLiteral("Arrêté"), false};
    case AgentRunStatus::Kind::Failed:
        break;
    }
    return {NimbrelTheme::coral(), QStringLiteral("Échec"), false};
}

StatusBadge::StatusBadge(const AgentRunStatus &status, QWidget *parent)
    : QWidget(parent)
    , m_look(look(status))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(agentDetailStyle.badgePadding);
    row->setSpacing(Space::sm);
    // Dot and word take their colour from the same look, computed once in the initialiser list; a
    // badge never changes status, it is replaced by AgentDetail::setRun.
    row->addWidget(new StatusDot(m_look.colour, m_look.pulsing), 0, Qt::AlignVCenter);
    row->addWidget(new TextLabel(m_look.word, agentDetailStyle.badge, m_look.colour));
    // Fixed in both directions keeps the badge at its size hint, so the capsule hugs dot and word
    // instead of stretching with the name row.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Only these two kinds show their message as a tooltip; for the others the word stands alone.
    if (status.kind == AgentRunStatus::Kind::Failed || status.kind == AgentRunStatus::Kind::Waiting)
        setToolTip(status.message);
}

void StatusBadge::paintEvent(QPaintEvent *)
{
    // Paints just the tinted capsule over the full widget area. Dot and word are child widgets,
    // which Qt draws after their parent, so they land on top of it.
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    Shapes::fill(painter, QRectF(rect()), Shapes::Shape::capsuleShape(), m_look.colour.color(agentDetailStyle.badgeFill));
}

// ---------------------------------------------------------------------------------------
// AgentDetail
//
//   ┌ scroll ───────────────────────────────┐
//   │ tile ┬ name [badge]                   │
//   │      └ pills: model · trigger · loop  │
//   │ Mission panel                         │
//   │ Exécution panel (label | value)       │
//   │ Journal d'exécution panel (with run)  │
//   └───────────────────────────────────────┘
//   hairline
//   controls bar

AgentDetail::AgentDetail(const Agent &agent, const QString &modelName, AgentLogModel *log,
                         std::function<void(Action)> onAction, QWidget *parent)
    : QWidget(parent)
    , m_agent(agent)
    , m_onAction(std::move(onAction))
{
    // The scroll area has the only stretch factor in this column, so it takes all spare height
    // while the hairline and the control bar keep their own height at the bottom.
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    QScrollArea *scroll = makeScrollArea();
    outer->addWidget(scroll, 1);

    auto *page = new QWidget;
    auto *centre = new QHBoxLayout(page);
    centre->setContentsMargins(agentDetailStyle.padding);
    auto *content = new QWidget;
    // The column grows with the pane up to 900 and then stays centred in the row: with 1200
    // available inside the margins, 150 is left free on each side.
    content->setMaximumWidth(agentDetailStyle.maxWidth);
    centre->addWidget(content);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(agentDetailStyle.spacing);

    auto *header = new QHBoxLayout;
    header->setSpacing(Space::lx);
    m_tile = new IconTile(agent.iconSymbol(), NimbrelTheme::indigo(), agentDetailStyle.headerTile);
    header->addWidget(m_tile, 0, Qt::AlignTop);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(Space::sm);
    // Kept as a member because setRun inserts the badge at index 1, between the name at index 0
    // and the stretch. Adding another item before the stretch means revisiting that index.
    m_nameRow = new QHBoxLayout;
    m_nameRow->setSpacing(Space::ml);
    // One line: the whole name is in the list's tooltip and in the editor.
    auto *name = new ElidedLabel(agent.name, agentDetailStyle.name);
    name->setToolTip(agent.name);
    m_nameRow->addWidget(name);
    m_nameRow->addStretch(1);
    titles->addLayout(m_nameRow);
    auto *pills = new QHBoxLayout;
    pills->setSpacing(Space::sm);
    pills->addWidget(new NimbrelPill(modelName, QStringLiteral("cpu"), NimbrelTheme::indigo()));
    pills->addWidget(new NimbrelPill(agent.trigger.label(), QStringLiteral("clock"), Tint::secondary()));
    if (agent.loopForever)
        pills->addWidget(new NimbrelPill(QStringLiteral("Boucle infinie"), QStringLiteral("repeat"), NimbrelTheme::violet()));
    pills->addStretch(1);
    titles->addLayout(pills);
    header->addLayout(titles, 1);
    column->addLayout(header);

    NimbrelPanel *missionPanel = panel(QStringLiteral("Mission"));
    // The panel shows the text returned by systemPrompt(), not the mission field read directly;
    // when it is empty, a grey placeholder takes its place.
    const QString prompt = agent.systemPrompt();
    auto *mission = prompt.isEmpty() ? new TextLabel(QStringLiteral("Aucune mission définie."), agentDetailStyle.body, Tint::secondary())
                                     : new TextLabel(prompt, agentDetailStyle.body);
    // The prompt is free text. Forcing plain text shows something like <b>rule</b> literally,
    // where automatic detection could take it for rich text and swallow the tags.
    mission->setTextFormat(Qt::PlainText);
    mission->setWrapping();
    mission->setTextInteractionFlags(Qt::TextSelectableByMouse);
    missionPanel->contentLayout()->addWidget(mission);
    column->addWidget(missionPanel);

    NimbrelPanel *execution = panel(QStringLiteral("Exécution"));
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(Space::xl);
    grid->setVerticalSpacing(Space::m);
    // The wording of loop, shell and end conditions comes from AgentsScreen, so the text rules
    // live there and this table only pairs them with labels.
    const std::pair<QString, QString> rows[] = {
        {QStringLiteral("Déclencheur"), agent.trigger.label()},
        {QStringLiteral("Boucle"), AgentsScreen::loopText(agent)},
        {QStringLiteral("Actions (shell)"), AgentsScreen::shellText(agent)},
        {QStringLiteral("Conditions de fin"), AgentsScreen::endConditionsText(agent)},
    };
    int line = 0;
    for (const auto &[label, value] : rows) {
        // Top alignment keeps the label beside the first line of its value when a long value wraps
        // over several lines.
        grid->addWidget(new TextLabel(label, agentDetailStyle.rowLabel, Tint::secondary()), line, 0, Qt::AlignTop);
        auto *text = new TextLabel(value, agentDetailStyle.rowValue);
        text->setWrapping();
        grid->addWidget(text, line, 1);
        ++line;
    }
    grid->setColumnStretch(1, 1);
    execution->contentLayout()->addLayout(grid);
    // Starts empty and hidden so that it takes no room in the panel until setNextStart receives a
    // text.
    m_nextStart = new TextLabel(QString(), agentDetailStyle.body, NimbrelTheme::blue());
    m_nextStart->hide();
    execution->contentLayout()->addWidget(m_nextStart);
    column->addWidget(execution);

    // Built by hand rather than with panel(), because its title shares a row with the run summary
    // at the right edge and its padding differs (14 instead of 16).
    m_logPanel = new NimbrelPanel(nullptr, true, CardStyle::with(agentDetailStyle.logPadding, agentDetailStyle.panelRadius));
    m_logPanel->contentLayout()->setSpacing(Space::ml);
    auto *logHeader = new QHBoxLayout;
    logHeader->addWidget(new SectionLabel(QStringLiteral("Journal d'exécution")));
    logHeader->addStretch(1);
    m_summary = new TextLabel(QString(), SectionLabel::style(), Tint::secondary());
    logHeader->addWidget(m_summary);
    m_logPanel->contentLayout()->addLayout(logHeader);
    // The view is created once on the given log model. setRun only shows or hides the panel around
    // it, so the view itself survives from one run to the next.
    m_logView = new AgentLogView(log);
    m_logPanel->contentLayout()->addWidget(m_logView);
    // Copy and save: the whole log, details included.
    auto *logActions = new QHBoxLayout;
    logActions->setSpacing(Space::m);
    // These two buttons live as long as the pane and go into m_logButtons, apart from m_buttons,
    // so that rebuilding the bar never deletes them.
    const std::pair<Action, NimbrelButton *> logButtons[] = {
        {Action::CopyLog, new NimbrelButton(QStringLiteral("Copier le journal"), QStringLiteral("doc.on.doc"),
                                            agentDetailStyle.logButton)},
        {Action::SaveLog, new NimbrelButton(QStringLiteral("Enregistrer le journal…"), QStringLiteral("tray.and.arrow.down"),
                                            agentDetailStyle.logButton)},
    };
    for (const auto &[action, button] : logButtons) {
        m_logButtons.insert(int(action), button);
        logActions->addWidget(button);
        // The action is captured by value since the loop variables are gone by the time of a
        // click. The callback may be empty, hence the test at each click.
        connect(button, &QAbstractButton::clicked, this, [this, action] {
            if (m_onAction)
                m_onAction(action);
        });
    }
    logActions->addStretch(1);
    m_logPanel->contentLayout()->addLayout(logActions);
    column->addWidget(m_logPanel);
    column->addStretch(1);
    setScrollContent(scroll, page);

    outer->addWidget(new Hairline(Qt::Horizontal));
    //   controls ┬ stretch ┬ notice (why the last action did nothing)
    auto *bar = new QWidget;
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(agentDetailStyle.barPadding);
    barLayout->setSpacing(Space::ml);
    // Controls and notice have equal stretch factors: a visible notice shares the width of the bar
    // with the buttons, a hidden one leaves it all to them.
    m_controls = new QHBoxLayout;
    m_controls->setSpacing(Space::ml);
    barLayout->addLayout(m_controls, 1);
    m_notice = new TextLabel(QString(), agentDetailStyle.notice, NimbrelTheme::amber());
    m_notice->setWrapping();
    m_notice->hide();
    barLayout->addWidget(m_notice, 1);
    outer->addWidget(bar);

    // Must stay last: setRun uses the tile, name row, log panel, summary and control layout, and
    // those pointers have no value before the code above has set them. It brings the pane to its
    // state without a run.
    setRun(std::nullopt);
}

void AgentDetail::setRun(const std::optional<AgentRun> &run)
{
    // Active is decided by the status itself, so the tile can be mint in more states than Running.
    const bool running = run && run->status.isActive();
    m_tile->setTint(running ? NimbrelTheme::mint() : NimbrelTheme::indigo());
    const QString word = run ? StatusBadge::look(run->status).word : QString();
    // The badge is replaced only when its word changes or the run is gone. Two updates in a row
    // with "En cours" leave the widget in place; going from "En cours" to "En pause" swaps it; no
    // run removes it without a successor.
    if (!m_badge || m_badge->word() != word || !run) {
        if (m_badge) {
            // Deletion is deferred to the event loop, so the old badge is hidden first: a hidden
            // widget takes no space in the row and the two are never seen side by side.
            m_badge->hide();
            m_badge->deleteLater();
            m_badge = nullptr;
        }
        if (run) {
            m_badge = new StatusBadge(run->status);
            m_nameRow->insertWidget(1, m_badge, 0, Qt::AlignVCenter);
        }
    }
    m_logPanel->setVisible(run.has_value());
    // Refreshed on each call, even when badge and controls are left as they are, so the summary
    // can advance during a run.
    m_summary->setText(run ? AgentsScreen::runSummary(*run) : QString());
    rebuildControls(run);
}

QString AgentDetail::runSummary() const
{
    return m_summary->text();
}

NimbrelButton *AgentDetail::button(Action action) const
{
    // The log buttons are looked up first, then the bar. The two tables hold different actions,
    // and value() gives a null pointer for a missing key, so callers must expect null, for example
    // for Pause while the agent is idle.
    if (NimbrelButton *logButton = m_logButtons.value(int(action)))
        return logButton;
    return m_buttons.value(int(action));
}

void AgentDetail::setNextStart(const QString &text)
{
    m_nextStart->setText(text);
    m_nextStart->setVisible(!text.isEmpty());
}

void AgentDetail::setNotice(const QString &text)
{
    m_notice->setText(text);
    m_notice->setVisible(!text.isEmpty());
}

QString AgentDetail::nextStart() const
{
    return m_nextStart->text();
}

QString AgentDetail::notice() const
{
    return m_notice->text();
}

void AgentDetail::rebuildControls(const std::optional<AgentRun> &run)
{
    // The same test as in setRun. Waiting and paused matter below only inside the active branch,
    // where they choose the first button.
    const bool running = run && run->status.isActive();
    const bool paused = run && run->status.kind == AgentRunStatus::Kind::Paused;
    const bool waiting = run && run->status.kind == AgentRunStatus::Kind::Waiting;
    // Four flags as digits describe everything about the run that decides the set of buttons: a
    // plain active run gives "1001", a finished one "0001", no run "0000". The stored key starts
    // empty, so the first call always builds. A new condition on the run in the branches below
    // needs its digit here, or the bar would keep stale buttons.
    const QString key = QStringLiteral("%1%2%3%4").arg(running).arg(paused).arg(waiting).arg(run.has_value());
    if (key == m_controlsKey)
        return;
    m_controlsKey = key;
    // The bar may be rebuilt from one of its own clicks: the old buttons go once control is back.
    for (NimbrelButton *old : std::exchange(m_buttons, {})) {
        // The table was emptied by the exchange before this loop, so button() can no longer return
        // a widget that is about to go.
        old->hide();
        old->deleteLater();
    }
    // Removes the layout items, including the trailing stretch. Deleting an item does not delete
    // the widget it held; the buttons are already on their way out through deleteLater.
    while (QLayoutItem *item = m_controls->takeAt(0))
        delete item;

    // Registers, places and connects a button in one step, so each control can be found through
    // button() and reports to the same callback.
    auto add = [this](Action action, NimbrelButton *button) {
        m_buttons.insert(int(action), button);
        m_controls->addWidget(button);
        connect(button, &QAbstractButton::clicked, this, [this, action] {
            if (m_onAction)
                m_onAction(action);
        });
    };
    if (running) {
        // One slot, three meanings: start now while waiting, resume while paused, otherwise pause.
        // An active run that waits for approval therefore gets Pause.
        if (waiting)
            add(Action::StartNow, new NimbrelButton(QStringLiteral("Démarrer maintenant"), QStringLiteral("play.fill"),
                                                    ButtonStyle::primary()));
        else if (paused)
            add(Action::Resume, new NimbrelButton(QStringLiteral("Reprendre"), QStringLiteral("play.fill"), ButtonStyle::primary()));
        else
            add(Action::Pause, new NimbrelButton(QStringLiteral("Pause"), QStringLiteral("pause.fill"), ButtonStyle::primary()));
        add(Action::Stop, new NimbrelButton(QStringLiteral("Arrêter"), QStringLiteral("stop.fill"),
                                            ButtonStyle::secondary(NimbrelTheme::coral())));
        add(Action::Edit, new NimbrelButton(QStringLiteral("Modifier"), QStringLiteral("pencil"), ButtonStyle::secondary()));
    } else {
        auto *launch = new NimbrelButton(QStringLiteral("Lancer la mission"), QStringLiteral("play.fill"), ButtonStyle::primary());
        // Readiness is read from the pane's own copy of the agent at the moment the bar is built.
        launch->setEnabled(m_agent.isReady());
        add(Action::Launch, launch);
        add(Action::Edit, new NimbrelButton(QStringLiteral("Modifier"), QStringLiteral("pencil"), ButtonStyle::secondary()));
        // Clearing needs a run that has ended: without a run there is no log panel, and an active
        // run takes the other branch. Delete is likewise offered only in this branch.
        if (run)
            add(Action::ClearLog, new NimbrelButton(QStringLiteral("Effacer le journal"), QStringLiteral("trash"),
                                                    ButtonStyle::secondary()));
        add(Action::Delete, new NimbrelButton(QStringLiteral("Supprimer"), QStringLiteral("trash"),
                                              ButtonStyle::secondary(NimbrelTheme::coral())));
    }
    // Comes after the buttons so that they stay packed to the left; the next rebuild takes it out
    // with the other items.
    m_controls->addStretch(1);
}
