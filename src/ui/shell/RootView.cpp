/*
 * Builds the window's content and decides what it shows: a title bar laid out by hand above four
 * stacked spaces, with one overlay for sheets. Clicks, application notifications, file drops and
 * signals from screens end in a few RootView methods: select() for spaces, setAuxiliary() and
 * present() for the application's sheets, presentSheet() and closeSheet() for a screen's own.
 * m_auxiliary tells the two kinds of sheet apart: it is empty while a screen's own sheet shows,
 * and the closing paths branch on it. present() parks its choice in m_pending until a timer opens
 * it. The constructor creates the slots before installScreens() fills them.
 */
#include "ui/shell/RootView.h"
#include "ui/agents/AgentsView.h"
#include "ui/skills/SkillsView.h"

#include "ui/library/LibraryModel.h"
#include "ui/library/LibraryView.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

#include "catalogue/ModelStore.h"
#include "core/NotificationCenter.h"
#include "ui/shell/AboutView.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/shell/EngineStatusBadge.h"
#include "ui/shell/HelpView.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/NimbrelInfo.h"
#include "ui/documents/DocumentsView.h"
#include "ui/machines/MachinesView.h"
#include "ui/api/LocalApiView.h"
#include "ui/tools/ToolsView.h"
#include "api/LocalApi.h"
#include "ui/shell/SheetOverlay.h"
#include "ui/store/StoreView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QStackedLayout>

#include <algorithm>
#include <utility>

namespace {

// The navigation group: the buttons on a faint capsule. The widget is larger than its
// capsule by `navOverhang` on every side so that the selected button's shadow is not cut.
class NavGroup : public QWidget
{
public:
    // The margin adds the overhang to the padding, so the size hint counts the shadow room too.
    // TopBar::relayout() takes the overhang off again before centring; the two must change
    // together.
    NavGroup(const TopBarStyle &style, QWidget *parent)
        : QWidget(parent)
        , m_style(style)
    {
        auto *row = new QHBoxLayout(this);
        const int margin = style.navOverhang + style.navPadding;
        row->setContentsMargins(margin, margin, margin, margin);
        row->setSpacing(style.navSpacing);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    // Takes the overhang back off the widget's rectangle, leaving the part that is painted.
    // Buttons sit a further navPadding inside it.
    QRectF capsule() const
    {
        const qreal o = m_style.navOverhang;
        return QRectF(rect()).adjusted(o, o, -o, -o);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        const Shapes::Shape shape = Shapes::Shape::capsuleShape();
        Shapes::fill(painter, capsule(), shape, Tint::primary().color(m_style.navFillOpacity));
        Shapes::strokeInside(painter, capsule(), shape, m_style.navBorderWidth,
                             Tint::primary().color(m_style.navBorderOpacity));
    }

private:
    TopBarStyle m_style;
};

// A plain filled rectangle (the top bar's separator).
class Bar : public QWidget
{
public:
    Bar(QSize size, qreal opacity, QWidget *parent)
        : QWidget(parent)
        , m_opacity(opacity)
    {
        setFixedSize(size);
        // Presses on the line pass through to the bar beneath, which drags the window.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Tint::primary().color(m_opacity));
    }

private:
    qreal m_opacity;
};

// The previous space, fading out over the new one while tabs switch.
class FadeGhost : public QWidget
{
public:
    // Both pointers are borrowed from the RootView that creates the ghost and are read at paint
    // time. A new picture or opacity therefore needs only an update(), but neither may be null
    // when the ghost paints.
    FadeGhost(const QPixmap *image, const AnimatedValue *opacity, QWidget *parent)
        : QWidget(parent)
        , m_image(image)
        , m_opacity(opacity)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // Stays hidden until showTab() has a picture to fade.
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setOpacity(m_opacity->value());
        painter.drawPixmap(0, 0, *m_image);
    }

private:
    const QPixmap *m_image;
    const AnimatedValue *m_opacity;
};

// Indexes start at 0 and shortcuts at 1, so index 0 gives " (Ctrl+1)" and index 3 gives "
// (Ctrl+4)".
QString shortcutHint(int index)
{
    return QStringLiteral(" (Ctrl+%1)").arg(index + 1);
}

} // namespace

// ---------------------------------------------------------------------------------------
// TopBar
//
//   ┌ (controls) brand ── ≥ spacing ── ( nav ) ── ≥ spacing ── badge │ ? ⓘ (controls) ┐
//                              centred on the window
//   the window controls sit on the side(s) the desktop puts them; height 66; hairline along
//   the bottom edge

TopBar::TopBar(const AppContext &context, const QList<NavItem> &items, QWidget *parent, const TopBarStyle &style)
    : WindowDragHandle(parent)
    , m_style(style)
{
    setFixedHeight(style.height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    m_leadingControls = new WindowControls(this);
    m_trailingControls = new WindowControls(this);

    m_brand = new QWidget(this);
    // The brand would otherwise take the mouse presses meant for the bar, and the window could not
    // be dragged from there.
    m_brand->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *brandRow = new QHBoxLayout(m_brand);
    brandRow->setContentsMargins(0, 0, 0, 0);
    brandRow->setSpacing(style.brandSpacing);
    brandRow->addWidget(new BrandMark(style.brandSize), 0, Qt::AlignVCenter);
    auto *names = new QVBoxLayout;
    names->setSpacing(0);
    names->addWidget(new TextLabel(QStringLiteral("Nimbrel"), style.brandName));
    names->addWidget(new TextLabel(NimbrelInfo::tagline(), style.tagline, Tint::secondary()));
    brandRow->addLayout(names);

    m_nav = new NavGroup(style, this);
    // Buttons are appended in item order, because RootView connects them by position in this list:
    // button i selects space i.
    for (const NavItem &item : items) {
        auto *button = new NimbrelNavButton(item.title, item.icon, item.title + shortcutHint(item.index));
        m_nav->layout()->addWidget(button);
        m_navButtons.append(button);
    }

    m_badge = new EngineStatusBadge(context.engine, this);
    // Either service is enough, since the machines sheet is built from both.
    m_badge->setOffersMachines(context.machines || context.sharing);
    m_localApi = NimbrelButton::iconButton(QStringLiteral("server.rack"), style.iconButtonSize, QString(), this);
    // Hidden explicitly, so relayout() leaves no gap for it until the local API is found to be
    // listening.
    m_localApi->hide();
    m_separator = new Bar(QSize(Space::hairline, style.separatorHeight), style.separatorOpacity, this);
    m_help = NimbrelButton::iconButton(QStringLiteral("questionmark.circle"), style.iconButtonSize,
                                       QStringLiteral("Aide de Nimbrel, rédigée par ") + NimbrelInfo::authorInSentence(), this);
    m_about = NimbrelButton::iconButton(QStringLiteral("info.circle"), style.iconButtonSize,
                                        QStringLiteral("À propos de Nimbrel, par ") + NimbrelInfo::authorInSentence(), this);

    if (LocalApi *api = context.localApi) {
        // Rereads the address and the listening state on every change, then lays the bar out again
        // because showing or hiding the button moves the badge's neighbours and the navigation's
        // right-hand limit. It is also run once by hand, for an API that was already listening
        // before the bar existed.
        const auto show = [this, api] {
            m_localApi->setToolTip(QStringLiteral("Serveur local actif : ") + api->address());
            m_localApi->setAccessibleName(QStringLiteral("Serveur local actif"));
            m_localApi->setVisible(api->isListening());
            relayout();
        };
        connect(api, &LocalApi::changed, this, show);
        show();
    }

    // Must come after the widgets above are created: it can call relayout(), which reads the size
    // of the brand, the navigation and the trailing group.
    applyWindowButtons();
    connect(&Theme::instance(), &Theme::changed, this, &TopBar::applyWindowButtons);
}

// Runs on every theme change, so it stops early when neither side's buttons differ. Otherwise both
// sides are set before a single relayout(), which then sees the final sizes.
void TopBar::applyWindowButtons()
{
    const WindowButtonLayout &layout = Theme::windowButtons();
    if (m_leadingControls->buttons() == layout.leading && m_trailingControls->buttons() == layout.trailing)
        return;
    m_leadingControls->setButtons(layout.leading);
    m_trailingControls->setButtons(layout.trailing);
    relayout();
}

// Qt sends LayoutRequest when a child's size hint or visibility changes. The children are placed
// by relayout() rather than by a layout, so the bar has to answer it itself, for instance when the
// badge's text grows.
bool TopBar::event(QEvent *event)
{
    if (event->type() == QEvent::LayoutRequest)
        relayout();
    return WindowDragHandle::event(event);
}

void TopBar::resizeEvent(QResizeEvent *event)
{
    WindowDragHandle::resizeEvent(event);
    relayout();
}

// Places the children in three steps: controls and brand from the left, the trailing group from
// the right, then the navigation in what remains. The order matters, as the navigation's limits
// come from the positions the first two steps leave.
void TopBar::relayout()
{
    const int h = height();
    // Whole-pixel centring: in a bar 66 high, a button 30 high starts at 18.
    const auto centreY = [h](QSize size) { return (h - size.height()) / 2; };

    int leading = m_style.leadingInset;
    const QSize before = m_leadingControls->sizeHint();
    m_leadingControls->setGeometry(QRect(QPoint(m_style.controlsInset, centreY(before)), before));
    // With controls on this side the brand starts after them; without, it starts at its own inset
    // from the window edge.
    if (!before.isEmpty())
        leading = m_style.controlsInset + before.width() + m_style.spacing;

    const QSize brand = m_brand->sizeHint();
    m_brand->setGeometry(QRect(QPoint(leading, centreY(brand)), brand));

    // Trailing group, right to left: the window controls first when the desktop puts them here.
    int x = width() - m_style.trailingInset;
    const QSize after = m_trailingControls->sizeHint();
    if (!after.isEmpty()) {
        x = width() - m_style.controlsInset - after.width();
        m_trailingControls->setGeometry(QRect(QPoint(x, centreY(after)), after));
        x -= m_style.spacing;
    }
    // Listed from the right edge inwards, so About is outermost and the local API button
    // innermost. Changing this order changes the order on screen.
    for (QWidget *widget : {static_cast<QWidget *>(m_about), static_cast<QWidget *>(m_help), m_separator,
                            static_cast<QWidget *>(m_badge), static_cast<QWidget *>(m_localApi)}) {
        // isHidden() reads the widget's own flag, not whether it is on screen, so the bar can be
        // laid out before the window is shown.
        if (widget->isHidden())
            continue;
        // A plain widget such as the separator has no valid size hint; its fixed size is found
        // through the minimum size instead.
        const QSize size = widget->sizeHint().expandedTo(widget->minimumSize());
        x -= size.width();
        widget->setGeometry(QRect(QPoint(x, centreY(size)), size));
        x -= m_style.spacing;
    }
    // The loop has already stepped one spacing past the last widget placed, so adding it back
    // gives the group's left edge.
    const int trailingStart = x + m_style.spacing;

    // The navigation: centred on the bar while it keeps its spacing from both sides.
    const QSize nav = m_nav->sizeHint();
    const int overhang = m_style.navOverhang;
    const int visibleWidth = nav.width() - 2 * overhang;
    // QRect::right() is the last pixel inside the rectangle, hence the 1 to reach the first pixel
    // after the brand.
    const int lowest = m_brand->geometry().right() + 1 + m_style.spacing;
    const int highest = trailingStart - m_style.spacing - visibleWidth;
    int left = (width() - visibleWidth) / 2;
    // In a bar 1200 wide, a capsule of 500 wants to start at 350. A highest of 300 pulls it left
    // to 300; a lowest of 400 pushes it right to 400. The lower bound is applied last, so it wins
    // when the two conflict and the navigation stays clear of the brand.
    left = std::max(lowest, std::min(left, highest));
    // Moves back by the overhang, so it is the visible capsule, not the larger widget, that starts
    // at left.
    m_nav->setGeometry(QRect(QPoint(left - overhang, centreY(nav)), nav));
}

void TopBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const Palette &colours = Theme::palette();
    // Translucent, so the background painted by RootView shows through the bar.
    painter.fillRect(rect(), withAlpha(colours.window, m_style.backgroundOpacity));
    painter.fillRect(QRect(0, height() - Space::hairline, width(), Space::hairline),
                     withAlpha(colours.primary, m_style.hairlineOpacity));
}

// ---------------------------------------------------------------------------------------
// RootView
//
//   background (whole view)
//   ┌ top bar (66) ───────────────────────────────────────┐
//   ├ content: the four spaces stacked, one shown ────────┤
//   └─────────────────────────────────────────────────────┘
//   sheets overlay (whole view, above everything)

const QList<NavItem> &RootView::items()
{
    // Each index must equal the entry's position, and the order must match installScreens() and
    // placeholder(): buttons select by position, while the index gives the shortcut hint.
    static const QList<NavItem> list{
        {0, QStringLiteral("Mes modèles"), QStringLiteral("brain.head.profile")},
        {1, QStringLiteral("Boutique"), QStringLiteral("bag")},
        {2, QStringLiteral("Agents"), QStringLiteral("person.3")},
        {3, QStringLiteral("Compétences"), QStringLiteral("wand.and.stars")},
    };
    return list;
}

int RootView::initialTab(const QString &value)
{
    bool ok = false;
    // Parsed as 64 bits so that a number too large for an int is still capped: "5000000000" gives
    // 3, as "9" does. Text that is not a number fails the parse and gives 0.
    const qlonglong tab = value.toLongLong(&ok, 10);
    if (!ok || tab <= 0)
        return 0;
    return int(std::min<qlonglong>(tab, spaceCount - 1));
}

QString RootView::rawValue(AuxiliarySheet sheet)
{
    // There is no default, so a compiler that checks switches over enums can point out a sheet
    // added without a name.
    switch (sheet) {
    case AuxiliarySheet::About:
        return QStringLiteral("about");
    case AuxiliarySheet::Help:
        return QStringLiteral("help");
    case AuxiliarySheet::Documents:
        return QStringLiteral("documents");
    case AuxiliarySheet::LocalApi:
        return QStringLiteral("local-api");
    case AuxiliarySheet::Tools:
        return QStringLiteral("tools");
    case AuxiliarySheet::Machines:
        break;
    }
    return QStringLiteral("machines");
}

RootView::RootView(const AppContext &context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
{
    // Set directly rather than through select(), so starting on another space emits no tabChanged
    // and plays no fade.
    m_tab = initialTab(qEnvironmentVariable("NIMBREL_TAB"));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_topBar = new TopBar(context, items(), this);
    column->addWidget(m_topBar);

    m_content = new QWidget(this);
    m_stack = new QStackedLayout(m_content);
    m_stack->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < spaceCount; ++i) {
        auto *slot = new QWidget;
        auto *layout = new QVBoxLayout(slot);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        // Every slot starts with its empty state, which setSpace() later replaces; the slot itself
        // stays in the stack, so stack indexes never move.
        layout->addWidget(placeholder(i));
        m_slots[size_t(i)] = slot;
        m_stack->addWidget(slot);
    }
    column->addWidget(m_content, 1);
    // A child of the content but not in its stack, so its geometry has to be set by hand in
    // showTab() and resizeEvent().
    m_ghost = new FadeGhost(&m_ghostImage, &m_fade, m_content);

    m_sheets = new SheetOverlay(this);
    connect(m_sheets, &SheetOverlay::dismissRequested, this, [this] {
        // An application sheet must go through setAuxiliary() so that m_auxiliary is cleared and
        // auxiliaryChanged is emitted; closing the overlay alone would leave both out of step.
        if (m_auxiliary)
            setAuxiliary(std::nullopt);
        else
            closeSheet(); // a screen's own sheet
    });

    m_pendingSheet.setSingleShot(true);
    m_pendingSheet.setTimerType(Qt::PreciseTimer);
    connect(&m_pendingSheet, &QTimer::timeout, this, [this] {
        // The exchange empties m_pending before setAuxiliary() runs, so listeners to
        // auxiliaryChanged never find a request still waiting.
        if (m_pending)
            setAuxiliary(std::exchange(m_pending, std::nullopt));
    });

    const QList<NimbrelNavButton *> &buttons = m_topBar->navButtons();
    for (int i = 0; i < buttons.size(); ++i)
        connect(buttons[i], &QAbstractButton::clicked, this, [this, i] { select(i); });
    connect(m_topBar->helpButton(), &QAbstractButton::clicked, this, [this] { setAuxiliary(AuxiliarySheet::Help); });
    connect(m_topBar->aboutButton(), &QAbstractButton::clicked, this,
            [this] { setAuxiliary(AuxiliarySheet::About); });
    connect(m_topBar->badge(), &EngineStatusBadge::machinesRequested, this,
            [this] { setAuxiliary(AuxiliarySheet::Machines); });
    connect(m_topBar->badge(), &EngineStatusBadge::localApiRequested, this,
            [this] { setAuxiliary(AuxiliarySheet::LocalApi); });
    connect(m_topBar->localApiButton(), &QAbstractButton::clicked, this, [this] { setAuxiliary(AuxiliarySheet::LocalApi); });

    if (context.notifications)
        connect(context.notifications, &NotificationCenter::posted, this, &RootView::onNotification);
    if (context.store)
        connect(context.store, &ModelStore::installedChanged, this, &RootView::refreshLibraryPlaceholder);

    installScreens();
    setAcceptDrops(true);
    showTab(m_tab, false);
}

// Accepting here is what lets the drop arrive; data in which the library finds no model path is
// left alone.
void RootView::dragEnterEvent(QDragEnterEvent *event)
{
    if (!LibraryView::droppedModel(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void RootView::dropEvent(QDropEvent *event)
{
    // A model dropped on another space goes to the library, which is shown.
    const QString path = LibraryView::droppedModel(event->mimeData());
    // The cast gives null when slot 0 holds something other than the library, such as its empty
    // state, and the drop is then not accepted.
    auto *library = qobject_cast<LibraryView *>(space(0));
    if (path.isEmpty() || !library)
        return;
    event->acceptProposedAction();
    select(0);
    library->importFile(path);
}

void RootView::installScreens()
{
    // One line per space, in tab order; a space without its screen keeps its empty state.
    setSpace(0, new LibraryView(m_context));
    setSpace(1, new StoreView(m_context));
    setSpace(2, new AgentsView(m_context));
    setSpace(3, new SkillsView(m_context));
}

QWidget *RootView::placeholder(int index)
{
    switch (index) {
    case 0: {
        const bool empty = !m_context.store || m_context.store->installed().isEmpty();
        if (empty) {
            // The button may be clicked long after this view is built, so the guarded pointer is
            // checked again at that moment. The click posts selectTab with 1, the store's index,
            // which comes back through onNotification() to select().
            QPointer<NotificationCenter> notifications = m_context.notifications;
            return new EmptyStateView(
                QStringLiteral("sparkles"), QStringLiteral("Bienvenue dans Nimbrel"),
                QStringLiteral("Votre IA générative privée. Téléchargez un modèle depuis la Boutique, puis discutez "
                               "avec lui sans aucune connexion."),
                NimbrelTheme::indigo(), QStringLiteral("Explorer la Boutique"), [notifications] {
                    if (notifications)
                        notifications->post(NotificationCenter::selectTab, 1);
                });
        }
        return new EmptyStateView(QStringLiteral("brain.head.profile"), QStringLiteral("Sélectionnez un modèle"),
                                  QStringLiteral("Choisissez un modèle installé dans la bibliothèque pour démarrer "
                                                 "une conversation 100 % locale."),
                                  NimbrelTheme::violet());
    }
    case 1:
        return new EmptyStateView(QStringLiteral("bag"), QStringLiteral("Boutique"),
                                  QStringLiteral("Des modèles ouverts, téléchargés une fois, exécutés pour toujours "
                                                 "hors ligne."),
                                  NimbrelTheme::blue());
    case 2:
        return new EmptyStateView(QStringLiteral("person.3"), QStringLiteral("Pilotez vos agents"),
                                  QStringLiteral("Donnez une mission à un modèle local, choisissez un déclencheur et "
                                                 "suivez chaque itération dans le journal d'exécution."),
                                  NimbrelTheme::mint());
    default:
        return new EmptyStateView(QStringLiteral("wand.and.stars"), QStringLiteral("Façonnez votre assistant"),
                                  QStringLiteral("Une compétence ajoute un rôle, un contexte et des obligations de "
                                                 "résultats. Activez-la ensuite dans le chat."),
                                  NimbrelTheme::violet());
    }
}

// The empty state of space 0 depends on whether a model is installed, so it is rebuilt when the
// store changes, but only while no real screen is there.
void RootView::refreshLibraryPlaceholder()
{
    if (m_installed[0])
        return;
    setSpace(0, placeholder(0));
    // setSpace() marks the slot as installed whatever it is given. Without this reset, the next
    // change would take the empty state for a screen and stop refreshing it.
    m_installed[0] = false;
}

// A bad index or a null screen changes nothing, and the widget passed in is then not adopted.
// Otherwise the slot is emptied first, so it holds one widget at a time and space() can read item
// 0.
void RootView::setSpace(int index, QWidget *screen)
{
    if (index < 0 || index >= spaceCount || !screen)
        return;
    QLayout *layout = m_slots[size_t(index)]->layout();
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *old = item->widget())
            old->deleteLater();
        delete item;
    }
    layout->addWidget(screen);
    screen->show(); // shown with its slot, whether the slot is on top or not
    // Screens are known here only as QWidget, so the signal is looked up by its signature. The
    // text must stay in Qt's normalized form, without spaces; a screen lacking the signal is
    // simply not connected.
    if (screen->metaObject()->indexOfSignal("sheetRequested(QWidget*)") >= 0)
        connect(screen, SIGNAL(sheetRequested(QWidget*)), this, SLOT(presentSheet(QWidget*)));
    m_installed[size_t(index)] = true;
}

QWidget *RootView::space(int index) const
{
    if (index < 0 || index >= spaceCount)
        return nullptr;
    QLayoutItem *item = m_slots[size_t(index)]->layout()->itemAt(0);
    return item ? item->widget() : nullptr;
}

void RootView::select(int index)
{
    // Choosing the current space does nothing, so there is no needless fade and no repeated
    // tabChanged.
    if (index < 0 || index >= spaceCount || index == m_tab)
        return;
    // Updated before the signal, so a listener that calls tab() reads the new index.
    m_tab = index;
    showTab(index, true);
    Q_EMIT tabChanged(index);
}

void RootView::showTab(int index, bool animated)
{
    // Cross-fade: a picture of the content as it was fades out over the new space. Skipped
    // under a sheet, whose backdrop would be pictured too.
    if (animated && isVisible() && !m_sheets->isOpen() && m_content->width() > 0) {
        // Must be taken before the stack switches. It is grabbed from this view rather than from
        // the content so that the background is in the picture, hence geometry() here and rect(),
        // in the content's own coordinates, for the ghost. If a fade is still running, its ghost
        // is pictured as well.
        m_ghostImage = grab(m_content->geometry());
        m_ghost->setGeometry(m_content->rect());
        m_ghost->show();
        m_ghost->raise();
        m_fade.jumpTo(1.0);
        m_fade.animateTo(0.0, Motion::tabSwitch, QEasingCurve::InOutQuad, [this] {
            m_ghost->update();
            // Once the fade ends, the ghost is hidden and its picture, as large as the content
            // area, is released.
            if (!m_fade.animating()) {
                m_ghost->hide();
                m_ghostImage = QPixmap();
            }
        });
    }
    m_stack->setCurrentIndex(index);
    const QList<NimbrelNavButton *> &buttons = m_topBar->navButtons();
    for (int i = 0; i < buttons.size(); ++i)
        buttons[i]->setSelected(i == index, animated);
}

// Applies the change at once, with no pause; present() adds the pause. Asking for the sheet
// already showing returns early, so it is neither rebuilt nor announced again. Views are created
// afresh at each opening.
void RootView::setAuxiliary(std::optional<AuxiliarySheet> sheet)
{
    if (m_auxiliary == sheet)
        return;
    m_auxiliary = sheet;
    if (!sheet) {
        m_sheets->close();
    } else if (*sheet == AuxiliarySheet::About) {
        auto *about = new AboutView;
        connect(about, &AboutView::closeRequested, this, [this] { setAuxiliary(std::nullopt); });
        m_sheets->open(about);
    } else if (*sheet == AuxiliarySheet::Help) {
        // Help has no closeRequested connection here, unlike the others; it is closed through the
        // overlay's dismissRequested.
        m_sheets->open(new HelpView(m_context.notifications));
    } else if (*sheet == AuxiliarySheet::LocalApi) {
        auto *localApi = new LocalApiView(m_context.localApi);
        connect(localApi, &LocalApiView::closeRequested, this, [this] { setAuxiliary(std::nullopt); });
        m_sheets->open(localApi);
    } else if (*sheet == AuxiliarySheet::Tools) {
        auto *tools = new ToolsView(m_context.tools);
        connect(tools, &ToolsView::closeRequested, this, [this] { setAuxiliary(std::nullopt); });
        m_sheets->open(tools);
    } else if (*sheet == AuxiliarySheet::Documents) {
        auto *documents = new DocumentsView(m_context);
        connect(documents, &DocumentsView::closeRequested, this, [this] { setAuxiliary(std::nullopt); });
        m_sheets->open(documents);
    } else {
        auto *machines = new MachinesView(m_context.machines, m_context.sharing);
        connect(machines, &MachinesView::closeRequested, this, [this] { setAuxiliary(std::nullopt); });
        m_sheets->open(machines);
    }
    Q_EMIT auxiliaryChanged();
}

// Opens a screen's own sheet, which takes precedence: a waiting application sheet is cancelled so
// it cannot replace this one a moment later. The content must not be null, as it is inspected
// before opening.
void RootView::presentSheet(QWidget *content)
{
    m_pendingSheet.stop();
    m_pending.reset();
    if (m_auxiliary) {
        // Cleared without closing the overlay, since open() follows directly. If it stayed set,
        // closeSheet() would refuse to close the new sheet.
        m_auxiliary.reset();
        Q_EMIT auxiliaryChanged();
    }
    if (content->metaObject()->indexOfSignal("closeRequested()") >= 0)
        connect(content, SIGNAL(closeRequested()), this, SLOT(closeSheet()));
    m_sheets->open(content);
}

void RootView::closeSheet()
{
    // Leaves an application sheet alone, so a late closeRequested() from a screen's sheet cannot
    // close what has since opened.
    if (!m_auxiliary)
        m_sheets->close();
}

// The latest call wins, since it drops any request still waiting. With Help showing,
// present(About) closes Help, stores About and opens it after Motion::sheetSwitch, so
// auxiliaryChanged is emitted twice, the first time with no sheet set.
void RootView::present(AuxiliarySheet sheet)
{
    m_pendingSheet.stop();
    m_pending.reset();
    if (m_auxiliary == sheet)
        return;
    const bool wasShowing = m_auxiliary.has_value();
    setAuxiliary(std::nullopt);
    // The pause lets the closing sheet finish before the other opens.
    m_pending = sheet;
    // With no application sheet to wait for, a delay of 0 opens the new one on the next pass of
    // the event loop, still not within this call.
    m_pendingSheet.start(wasShowing ? Motion::sheetSwitch : 0);
}

// Turns notifications into calls on this view. Names it does not know are ignored, as are a tab
// outside 0 to 3 and a model that is not given as a string.
void RootView::onNotification(const QString &name, const QVariant &object)
{
    if (name == NotificationCenter::selectTab) {
        const std::optional<int> index = NotificationCenter::tabIndex(object);
        if (index && *index >= 0 && *index < spaceCount)
            select(*index);
    } else if (name == NotificationCenter::openModel) {
        // From the store: its sheet closes, the library selects the model and comes forward.
        if (object.typeId() != QMetaType::QString)
            return;
        // Closes only a screen's own sheet; an application sheet stays open.
        closeSheet();
        if (auto *library = qobject_cast<LibraryView *>(space(0)))
            library->model()->select(object.toString());
        select(0);
    } else if (name == NotificationCenter::showAbout) {
        present(AuxiliarySheet::About);
    } else if (name == NotificationCenter::showDocuments) {
        present(AuxiliarySheet::Documents);
    } else if (name == NotificationCenter::showLocalApi) {
        // The local API and tools sheets open only when their service exists in the context, since
        // their views are built from it.
        if (m_context.localApi)
            present(AuxiliarySheet::LocalApi);
    } else if (name == NotificationCenter::showTools) {
        if (m_context.tools)
            present(AuxiliarySheet::Tools);
    } else if (name == NotificationCenter::showHelp) {
        present(AuxiliarySheet::Help);
    }
}

void RootView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    NimbrelBackground::paint(painter, rect());
}

void RootView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Keeps a running fade over the whole content area. The picture is not scaled: it stays at the
    // top left at its original size.
    if (m_ghost->isVisible())
        m_ghost->setGeometry(m_content->rect());
}
