/*
 * Shows the engine's state as a tinted capsule and opens a menu from a click or a key. The
 * engine's signals lead to refresh(), which reads the current state and passes it to display();
 * that stores it and updates indicators, label and tooltip, and paintEvent() later takes its tint
 * from the stored copy. menuActions() builds the entries anew for each opening, so the check marks
 * and placement lines match the engine at that moment. The engine sits in a QPointer and may be
 * null, so what depends on it tests it first.
 */
#include "ui/shell/EngineStatusBadge.h"

#include "engine/EngineManager.h"
#include "ui/kit/Elements.h"
#include "ui/kit/Painting.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

EngineStatusBadge::EngineStatusBadge(EngineManager *engine, QWidget *parent, const EngineBadgeStyle &style)
    : QWidget(parent)
    , m_engine(engine)
    , m_style(style)
    , m_dot(new StatusDot(Tint::secondary()))
    , m_spinner(new ProgressSpinner(NimbrelTheme::blue()))
    , m_warning(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), style.failedSymbolSize,
                               NimbrelTheme::coral()))
    , m_label(new TextLabel(QString(), style.label))
{
    m_label->setAlignment(Qt::AlignCenter);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(style.paddingH, style.paddingV, style.paddingH, style.paddingV);
    row->setSpacing(style.spacing);
    // The indicators were created without a parent; adding them to this widget's layout makes the
    // badge their owner. All three share the row, and a hidden one takes no space there, so
    // display() chooses between them by visibility alone.
    for (QWidget *indicator : {static_cast<QWidget *>(m_dot), static_cast<QWidget *>(m_spinner),
                               static_cast<QWidget *>(m_warning)})
        row->addWidget(indicator, 0, Qt::AlignVCenter);
    row->addWidget(m_label, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (engine) {
        setCursor(Qt::PointingHandCursor); // a click opens the engine's settings
        setFocusPolicy(Qt::TabFocus);
        connect(engine, &EngineManager::stateChanged, this, &EngineStatusBadge::refresh);
        // The tooltip of a running model shows its placement, so a new placement needs a refresh
        // even when the state stays the same.
        connect(engine, &EngineManager::placementChanged, this, &EngineStatusBadge::refresh);
        m_state = engine->state();
    }
    // Runs without an engine too, so that the indicators and label match the default state from
    // the start.
    display(m_state);
}

Tint EngineStatusBadge::tint(const EngineState &state)
{
    switch (state.kind) {
    case EngineState::Kind::Idle:
        return Tint::secondary();
    case EngineState::Kind::InstallingEngine:
    case EngineState::Kind::Loading:
        return NimbrelTheme::blue();
    case EngineState::Kind::Ready:
    case EngineState::Kind::Running:
        return NimbrelTheme::mint();
    case EngineState::Kind::Failed:
        return NimbrelTheme::coral();
    }
    return Tint::secondary();
}

QString EngineStatusBadge::toolTipFor(const EngineState &state)
{
    if (state.kind == EngineState::Kind::Failed)
        return state.message;
    return QStringLiteral("État du moteur llama.cpp local.");
}

void EngineStatusBadge::refresh()
{
    // The QPointer turns null when the engine is destroyed; the badge then keeps the last state it
    // displayed.
    if (m_engine)
        display(m_engine->state());
}

void EngineStatusBadge::display(const EngineState &state)
{
    // Kept for paintEvent(), which runs later and needs the state for its tint. The constructor
    // passes m_state itself, which makes this a harmless self-assignment.
    m_state = state;
    using Kind = EngineState::Kind;
    const Tint colour = tint(state);
    const bool spinning = state.kind == Kind::InstallingEngine || state.kind == Kind::Loading;
    // One indicator shows at a time: the spinner while installing or loading, the warning after a
    // failure, the dot for Idle, Ready and Running. Running differs from Ready by the pulse.
    m_dot->setVisible(!spinning && state.kind != Kind::Failed);
    m_dot->setColor(colour);
    m_dot->setPulsing(state.kind == Kind::Running);
    m_spinner->setVisible(spinning);
    m_spinner->setTint(colour);
    m_warning->setVisible(state.kind == Kind::Failed);
    m_label->setText(label(state));
    m_label->setTint(colour);
    // While the percentage counts up, the badge keeps the width of its widest text.
    if (state.kind == Kind::InstallingEngine)
        m_label->setMinimumWidth(m_label->fontMetrics().horizontalAdvance(EngineState::installingEngine(1.0).label()));
    else
        m_label->setMinimumWidth(0);
    // Where a running model computes, else what the state means.
    const QString placement = m_engine && state.kind == Kind::Running ? m_engine->placement() : QString();
    // The placement is empty for every state but Running, and may be empty there too; the tooltip
    // then falls back to the general text or the failure message.
    setToolTip(placement.isEmpty() ? toolTipFor(state) : placement);
    setAccessibleName(label(state));
    // The size policy is fixed, so the parent layout has to be told that the size hint may have
    // changed with the text.
    updateGeometry();
    update();
}

bool EngineStatusBadge::hasMenu() const
{
    return m_engine || m_offersMachines;
}

void EngineStatusBadge::setOffersMachines(bool offers)
{
    m_offersMachines = offers;
    if (hasMenu()) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
}

// Every action belongs to menuParent and goes away with it. The separator is added when engine
// entries precede the machine entries, so the menu does not open with a stray line.
QList<QAction *> EngineStatusBadge::menuActions(QWidget *menuParent)
{
    QList<QAction *> actions;
    if (m_engine)
        actions = engineActions(menuParent);
    if (m_offersMachines) {
        if (!actions.isEmpty()) {
            auto *separator = new QAction(menuParent);
            separator->setSeparator(true);
            actions << separator;
        }
        auto *machines = new QAction(QStringLiteral("Machines de calcul…"), menuParent);
        machines->setToolTip(QStringLiteral("Partager cet ordinateur, ou calculer aussi avec d'autres."));
        connect(machines, &QAction::triggered, this, &EngineStatusBadge::machinesRequested);
        actions << machines;
        auto *localApi = new QAction(QStringLiteral("Serveur local…"), menuParent);
        localApi->setToolTip(QStringLiteral("Permettre aux applications de cet ordinateur d'utiliser vos modèles."));
        connect(localApi, &QAction::triggered, this, &EngineStatusBadge::localApiRequested);
        actions << localApi;
    }
    return actions;
}

// Needs a live engine, since m_engine is dereferenced without a test; menuActions() checks it
// before calling.
QList<QAction *> EngineStatusBadge::engineActions(QWidget *menuParent)
{
    QList<QAction *> actions;
    // An action group is exclusive by default, so choosing one option unchecks the other.
    auto *choices = new QActionGroup(menuParent);
    QPointer<EngineManager> engine = m_engine;
    const struct
    {
        QString text;
        QString detail;
        bool allowed;
    } options[] = {
        {QStringLiteral("Automatique"), QStringLiteral("La carte graphique quand il y en a une (Vulkan), sinon le processeur."), true},
        {QStringLiteral("Désactivé"), QStringLiteral("Toujours le processeur, à partir du prochain chargement."), false},
    };
    for (const auto &option : options) {
        auto *action = new QAction(option.text, menuParent);
        action->setToolTip(option.detail);
        action->setCheckable(true);
        // With gpuAllowed() true, "Automatique" is checked; with false, "Désactivé" is.
        action->setChecked(m_engine->gpuAllowed() == option.allowed);
        action->setActionGroup(choices);
        // The lambda holds its own QPointer and a copy of the flag: options is gone once this
        // method returns, and the engine may be destroyed while the menu is open.
        connect(action, &QAction::triggered, menuParent, [engine, allowed = option.allowed] {
            if (engine)
                engine->setGpuAllowed(allowed);
        });
        actions << action;
    }
    for (const QString &line : {m_engine->placement(), m_engine->spread()}) {
        if (line.isEmpty())
            continue;
        auto *where = new QAction(line, menuParent);
        where->setEnabled(false);
        actions << where;
    }
    return actions;
}

void EngineStatusBadge::mousePressEvent(QMouseEvent *event)
{
    // Other buttons go to the base class, which ignores the press so that it can reach the parent
    // widget.
    if (!hasMenu() || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    openMenu();
}

void EngineStatusBadge::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (hasMenu() && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space || key == Qt::Key_Down)) {
        openMenu();
        return;
    }
    QWidget::keyPressEvent(event);
}

void EngineStatusBadge::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    // The focus ring is drawn in paintEvent(), so gaining or losing focus needs a repaint.
    update();
}

void EngineStatusBadge::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
}

void EngineStatusBadge::openMenu()
{
    // The menu lives on the stack and owns its actions. exec() blocks in its own event loop until
    // the menu closes, so the actions outlive the choice and are then destroyed together.
    QMenu menu(this);
    menu.setToolTipsVisible(true);
    if (m_engine)
        menu.addSection(QStringLiteral("Processeur graphique"));
    menu.addActions(menuActions(&menu));
    menu.exec(mapToGlobal(QPoint(0, height() + Space::xs)));
}

QString EngineStatusBadge::text() const
{
    return m_label->text();
}

void EngineStatusBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const Tint colour = tint(m_state);
    const QRectF box(rect());
    const Shapes::Shape capsule = Shapes::Shape::capsuleShape();
    // Order matters: the fill goes first, the border over it and inside the box so the widget's
    // edge does not clip it, and the focus ring last.
    Shapes::fill(painter, box, capsule, colour.color(m_style.fillOpacity));
    Shapes::strokeInside(painter, box, capsule, m_style.borderWidth, colour.color(m_style.borderOpacity));
    if (FocusRing::visible(this))
        FocusRing::paint(painter, box, capsule);
}
