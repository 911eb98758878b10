#include "ui/shell/EngineStatusBadge.h"

#include "engine/EngineManager.h"
#include "ui/kit/Elements.h"

#include <QHBoxLayout>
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
    for (QWidget *indicator : {static_cast<QWidget *>(m_dot), static_cast<QWidget *>(m_spinner),
                               static_cast<QWidget *>(m_warning)})
        row->addWidget(indicator, 0, Qt::AlignVCenter);
    row->addWidget(m_label, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (engine) {
        connect(engine, &EngineManager::stateChanged, this, &EngineStatusBadge::refresh);
        m_state = engine->state();
    }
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
    if (m_engine)
        display(m_engine->state());
}

void EngineStatusBadge::display(const EngineState &state)
{
    m_state = state;
    using Kind = EngineState::Kind;
    const Tint colour = tint(state);
    const bool spinning = state.kind == Kind::InstallingEngine || state.kind == Kind::Loading;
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
    setToolTip(toolTipFor(state));
    setAccessibleName(label(state));
    updateGeometry();
    update();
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
    Shapes::fill(painter, box, capsule, colour.color(m_style.fillOpacity));
    Shapes::strokeInside(painter, box, capsule, m_style.borderWidth, colour.color(m_style.borderOpacity));
}
