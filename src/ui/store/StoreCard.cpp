/*
 * Shows one repository as a card and keeps it in step with the store, the engine and the
 * StoreState shared through its pointer. The constructor lays out widgets that are mostly empty,
 * connects the change signals to refresh, then calls it once. refresh reads everything again each
 * time, so it doesn't matter which signal came or in what order. Requests from the install control
 * go to the store or to StoreActions, and their effect comes back through the same signals. A
 * click or a key on the card itself only emits detailRequested.
 */
#include "ui/store/StoreCard.h"

#include "catalogue/ModelStore.h"
#include "core/FileFormat.h"
#include "engine/EngineManager.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/store/FitLine.h"
#include "ui/store/InstallControl.h"
#include "ui/store/StoreActions.h"
#include "ui/store/StoreFit.h"
#include "ui/store/StoreState.h"

#include <QMouseEvent>
#include <QPainter>

// ┌ padding ──────────────────────────────────────────┐
// │ [tile]                         [ctx pill]          │
// │                                [licence pill]      │
// │ name                                               │
// │ par author                                         │
// │ ⬇ downloads   ▣ size of the recommended file       │
// │ ✓ fits this computer (tinted, once known)          │
// │ ───────────────────────────────────────────────── │
// │ status: [ Installer ] | bar + "Téléchargement · n %" │
// │         | ✓ Installé       [Discuter] (trash)      │
// │ error (coral)                                      │
// └────────────────────────────────────────────────────┘
// Rows are `spacing` apart.
StoreCard::StoreCard(const RemoteModel &model, const AppContext &context, StoreState *state, QWidget *parent,
                     const StoreCardStyle &style)
    : QWidget(parent)
    , m_model(model)
    , m_context(context)
    , m_state(state)
    , m_style(style)
{
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(style.minHeight);
    setToolTip(QStringLiteral("Voir les versions disponibles pour ") + model.displayName());
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(model.displayName());
    setAccessibleDescription(toolTip());
    // The callback reads the members, not the `style` parameter: that may be a default argument,
    // gone once the constructor has returned.
    m_shadow = new ShadowCaster(this, Shapes::Shape::rounded(style.radius),
                                [this] { return m_hovering ? m_style.hoverShadow : m_style.restShadow; });

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(style.padding, style.padding, style.padding, style.padding);
    column->setSpacing(style.spacing);

    auto *top = plainRow(Space::m);
    top->addWidget(new IconTile(QStringLiteral("cpu"), NimbrelTheme::indigo(), style.tileSize), 0, Qt::AlignTop);
    top->addStretch(1);
    auto *pills = new QVBoxLayout;
    pills->setSpacing(Space::s);
    m_contextPill = new NimbrelPill(QString(), QStringLiteral("text.alignleft"), NimbrelTheme::violet());
    m_license = new NimbrelPill(QString(), QString(), Tint::secondary());
    pills->addWidget(m_contextPill, 0, Qt::AlignRight);
    pills->addWidget(m_license, 0, Qt::AlignRight);
    pills->addStretch(1);
    top->addLayout(pills);
    column->addLayout(top);

    auto *names = new QVBoxLayout;
    names->setSpacing(Space::xxs);
    auto *name = new TextLabel(model.displayName(), style.name);
    name->setWrapping();
    names->addWidget(name);
    names->addWidget(new TextLabel(QStringLiteral("par ") + model.author(), style.author, Tint::secondary()));
    column->addLayout(names);

    auto *meta = plainRow(Space::xs);
    m_downloadsSymbol = new SymbolView(QStringLiteral("arrow.down.circle"), style.metaSymbol, Tint::secondary());
    m_downloads = new TextLabel(QString(), style.meta, Tint::secondary());
    m_sizeSymbol = new SymbolView(QStringLiteral("internaldrive"), style.metaSymbol, Tint::secondary());
    m_size = new TextLabel(QString(), style.meta, Tint::secondary());
    meta->addWidget(m_downloadsSymbol);
    meta->addWidget(m_downloads);
    meta->addSpacing(Space::ml);
    meta->addWidget(m_sizeSymbol);
    meta->addWidget(m_size);
    meta->addStretch(1);
    column->addLayout(meta);
    m_fit = new FitLine;
    column->addWidget(m_fit);
    // Takes up the spare height, so the line and the install control stay at the bottom when the
    // card is taller than its contents.
    column->addStretch(1);
    column->addWidget(new Hairline(Qt::Horizontal));

    m_status = new InstallControl(QStringLiteral("Installé"), QStringLiteral("Installer"));
    column->addWidget(m_status);

    m_error = new TextLabel(QString(), style.error, NimbrelTheme::coral());
    m_error->setWrapping();
    column->addWidget(m_error);

    connect(m_status, &InstallControl::installRequested, this, &StoreCard::installDefault);
    connect(m_status, &InstallControl::cancelRequested, this, [this] {
        if (m_context.store)
            m_context.store->cancelDownload(m_model.id);
    });
    connect(m_status, &InstallControl::chatRequested, this, [this] { StoreActions::openChat(m_context, m_model.id); });
    connect(m_status, &InstallControl::removeRequested, this,
            [this](QWidget *anchor) { StoreActions::ask(anchor, m_context, m_model.id); });
    if (ModelStore *store = m_context.store) {
        // The signals can share one loop because their member pointers have the same type, which
        // the braced list needs. One with other arguments would need its own connect.
        for (auto signal : {&ModelStore::installedChanged, &ModelStore::activeInstallsChanged, &ModelStore::downloadingChanged,
                            &ModelStore::downloadErrorChanged, &ModelStore::downloadSpeedChanged})
            connect(store, signal, this, &StoreCard::refresh);
    }
    if (m_context.engine)
        connect(m_context.engine, &EngineManager::stateChanged, this, &StoreCard::refresh);
    // Connected before resolveCard, so that an answer given during the call is not missed. By then
    // each widget that refresh touches exists.
    if (m_state) {
        connect(m_state, &StoreState::changed, this, &StoreCard::refresh);
        m_state->resolveCard(model);
    }
    refresh();
}

// Safe to run at any time after construction, as it only copies state into widgets. It prefers the
// record held by m_state and falls back on the model given at construction when there is no state,
// or when the QPointer has been cleared.
void StoreCard::refresh()
{
    const RemoteModel record = m_state ? m_state->record(m_model) : m_model;
    m_contextPill->setVisible(!record.prettyContext().isEmpty());
    m_contextPill->setText(record.prettyContext() + QStringLiteral(" ctx"));
    m_license->setVisible(!record.licenseLabel().isEmpty());
    m_license->setText(record.licenseLabel());
    m_downloads->setText(record.downloadCountText());
    m_downloads->setVisible(record.downloads.has_value());
    m_downloadsSymbol->setVisible(record.downloads.has_value());
    const std::optional<RemoteModel::Sibling> recommended = record.defaultFile();
    // Empty when there is no recommended file or its size is not known; the size and its symbol
    // then hide together, rather than show a zero.
    const std::optional<qint64> size = recommended ? record.choiceSize(*recommended) : std::nullopt;
    const bool sized = size.has_value();
    m_size->setText(sized ? FileFormat::bytes(*size) : QString());
    m_size->setVisible(sized);
    m_sizeSymbol->setVisible(sized);
    if (m_state && recommended)
        m_fit->setVerdict(m_state->fit()->verdict(record, *recommended), m_state->fit()->text(record, *recommended));
    else
        m_fit->setVerdict(std::nullopt, QString());

    ModelStore *store = m_context.store;
    // The install button is off while the engine itself is being installed, and also when the
    // repository has no GGUF file. With three GGUF files and the engine in InstallingEngine,
    // `canInstall` is false; the engine's next stateChanged brings refresh back here.
    const bool provisioning = m_context.engine && m_context.engine->state().kind == EngineState::Kind::InstallingEngine;
    m_status->follow(store, m_model.id, !record.ggufSiblings().isEmpty() && !provisioning);
    const QString error = store ? store->downloadError().value(m_model.id) : QString();
    m_error->setText(error);
    m_error->setVisible(!error.isEmpty());
}

// Looks the record up again at the press, so the file is the one recommended now, not the one
// known when the card was built. Does nothing without such a file or without a store.
void StoreCard::installDefault()
{
    const RemoteModel record = m_state ? m_state->record(m_model) : m_model;
    if (const std::optional<RemoteModel::Sibling> file = record.defaultFile(); file && m_context.store)
        m_context.store->download(record, *file); // runs on; the card follows the store
}

QString StoreCard::fitText() const
{
    return m_fit->text();
}

// isVisibleTo ignores whether the card itself is on screen, so the answer is right even before the
// card is shown.
QString StoreCard::errorText() const
{
    return m_error->isVisibleTo(this) ? m_error->text() : QString();
}

// The name and the error wrap, so the height depends on the width. The style's minimum is a floor:
// with 194, contents that need 180 give 194, and contents that need 230 give 230.
int StoreCard::heightForWidth(int width) const
{
    return qMax(m_style.minHeight, layout()->totalHeightForWidth(width));
}

void StoreCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const Palette &colours = Theme::palette();
    CardStyle surface;
    surface.radius = m_style.radius;
    NimbrelPanel::paintSurface(painter, rect(), surface);
    const Shapes::Shape shape = Shapes::Shape::rounded(m_style.radius);
    Shapes::strokeInside(painter, rect(), shape, m_style.borderWidth,
                         m_hovering ? withAlpha(NimbrelTheme::indigo(), m_style.hoverBorder)
                                    : withAlpha(colours.primary, m_style.restBorder));
    if (FocusRing::visible(this))
        FocusRing::paint(painter, rect(), shape);
}

// The flag changes first, because the shadow's callback and paintEvent both read it. leaveEvent
// keeps the same order.
void StoreCard::enterEvent(QEnterEvent *event)
{
    m_hovering = true;
    m_shadow->sync();
    m_shadow->update();
    update();
    QWidget::enterEvent(event);
}

void StoreCard::leaveEvent(QEvent *event)
{
    m_hovering = false;
    m_shadow->sync();
    m_shadow->update();
    update();
    QWidget::leaveEvent(event);
}

// Auto-repeat is left out so that holding the key down asks for the sheet once. Other keys go to
// the base class, which lets the parent have them.
void StoreCard::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && !event->isAutoRepeat()) {
        Q_EMIT detailRequested(m_model);
        return;
    }
    QWidget::keyPressEvent(event);
}

// The repaint draws or clears the focus ring, which paintEvent decides on.
void StoreCard::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    update();
}

void StoreCard::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
}

// Acts on the release, and only inside the card: pressing, then dragging off before letting go,
// cancels the click. Presses on the install control's buttons are accepted by those buttons and
// don't arrive here.
void StoreCard::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT detailRequested(m_model);
    QWidget::mouseReleaseEvent(event);
}
