/*
 * Provides the larger building blocks of pages and sheets: headers, empty states, navigation,
 * selectable rows, search, link chips and scrolling columns. Some are plain compositions, put
 * together once in the constructor from labels, tiles and layouts. Others paint themselves: their
 * events change flags or animated values and request a repaint, and paintEvent() reads that state.
 * Where such a widget draws its own text, sizeHint() adds up the same parts that paintEvent()
 * places, so the two must be changed together. The free functions at the end join a header and a
 * scroll area into a sheet and hand back the column to fill.
 */
#include "ui/kit/LayoutElements.h"

#include "ui/kit/Buttons.h"
#include "ui/kit/Symbols.h"

#include <QDesktopServices>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <cmath>

// ---------------------------------------------------------------------------------------
// PageHeader
//
//   ┌ pad ┬──────┬ spacing ┬ title ───────────┬ ≥ accessoryGap ┬ accessory ┬ pad ┐
//   │     │ tile │         │ textSpacing      │                │           │     │
//   │     │      │         │ subtitle (wraps) │                │           │     │

SheetHeader::SheetHeader(const QString &icon, Tint tint, const QString &title, const QString &subtitle,
                         QWidget *parent, const SheetHeaderStyle &style)
    : QWidget(parent)
    , m_close(NimbrelButton::iconButton(QStringLiteral("xmark"), style.closeSize, QStringLiteral("Fermer")))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(style.padding);
    row->setSpacing(style.spacing);
    row->addWidget(new IconTile(icon, tint, style.tile));
    auto *titles = new QVBoxLayout;
    titles->setSpacing(style.titleSpacing);
    titles->addWidget(new TextLabel(title, style.title));
    auto *line = new TextLabel(subtitle, style.subtitle, Tint::secondary());
    line->setWrapping();
    titles->addWidget(line);
    // The labels were added to a layout without a widget; joining it to the row makes them
    // children of this header. The stretch of 1 gives the titles the spare width and pushes the
    // close button to the far edge.
    row->addLayout(titles, 1);
    // Aligned to the top, so the button stays in the corner when the subtitle wraps over several
    // lines.
    row->addWidget(m_close, 0, Qt::AlignTop);
    // The header closes nothing by itself; whoever shows the sheet must connect to closeRequested.
    connect(m_close, &QAbstractButton::clicked, this, &SheetHeader::closeRequested);
}

PageHeader::PageHeader(const QString &icon, const QString &title, const QString &subtitle, Tint tint,
                       QWidget *accessory, QWidget *parent, const PageHeaderStyle &style)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(style.padding);
    row->setSpacing(style.spacing);
    row->addWidget(new IconTile(icon, tint, style.tileSize), 0, Qt::AlignVCenter);

    auto *text = new QVBoxLayout;
    text->setSpacing(style.textSpacing);
    text->addWidget(new TextLabel(title, style.title));
    auto *sub = new TextLabel(subtitle, style.subtitle, Tint::secondary());
    sub->setWrapping();
    text->addWidget(sub);
    // The text column takes the spare width, so a long subtitle wraps there and the accessory
    // stays at the far edge.
    row->addLayout(text, 1);
    // The row already puts its own spacing before the next item, so just the difference is added:
    // a gap of 20 with a spacing of 12 adds 8. A gap smaller than the spacing adds 0, as a
    // negative space would make no sense.
    row->addSpacing(style.accessoryGap - style.spacing > 0 ? style.accessoryGap - style.spacing : 0);
    // The accessory is optional; once added, it belongs to this header.
    if (accessory)
        row->addWidget(accessory, 0, Qt::AlignVCenter);
}

// ---------------------------------------------------------------------------------------
// EmptyStateView
//
//             ┌───────── halo (blurred circle) ─────────┐
//             │              icon tile                  │
//             └─────────────────────────────────────────┘
//                              spacing
//                               title
//                            textSpacing
//                     message (≤ messageWidth, centred)
//                              spacing
//                            [ action ]

namespace {

// The halo: a box of the halo's size holding the tile; the blurred disc is its shadow.
QWidget *haloTile(const QString &icon, Tint tint, const EmptyStateStyle &style)
{
    auto *box = new QWidget;
    // Rounded up, so that a fractional halo still fits: 90.5 gives a box of 91.
    const int side = int(std::ceil(style.haloSize));
    box->setFixedSize(side, side);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new IconTile(icon, tint, style.tileSize), 0, Qt::AlignCenter);
    // The tint and the style are captured by value, because the callback can run after this
    // function has returned and the style reference is gone.
    new ShadowCaster(box, Shapes::Shape::circleShape(), [tint, style] {
        return Shadows::Params{tint.color(style.haloOpacity), style.haloBlur, {}};
    });
    return box;
}

} // namespace

EmptyStateView::EmptyStateView(const QString &icon, const QString &title, const QString &message, Tint tint,
                               const QString &actionTitle, std::function<void()> action, QWidget *parent,
                               const EmptyStateStyle &style)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(style.padding, style.padding, style.padding, style.padding);
    column->setSpacing(style.spacing);
    // This stretch and the equal one at the end share the spare height, which keeps the block
    // centred vertically.
    column->addStretch(1);
    column->addWidget(haloTile(icon, tint, style), 0, Qt::AlignHCenter);

    auto *text = new QVBoxLayout;
    text->setSpacing(style.textSpacing);
    auto *titleLabel = new TextLabel(title, style.title);
    titleLabel->setAlignment(Qt::AlignHCenter);
    text->addWidget(titleLabel, 0, Qt::AlignHCenter);
    auto *messageLabel = new TextLabel(message, style.message, Tint::secondary());
    // The width limit keeps the message to a readable line length on a wide page; centredRow()
    // then places it in the middle.
    messageLabel->setWrapping(style.messageWidth);
    messageLabel->setAlignment(Qt::AlignHCenter);
    text->addLayout(centredRow(messageLabel));
    column->addLayout(text);

    // A button needs both a title and something to run. With either missing none is made, and an
    // empty std::function is not called, which would throw.
    if (!actionTitle.isEmpty() && action) {
        m_button = new NimbrelButton(actionTitle, QString(), ButtonStyle::primary());
        // The lambda keeps its own copy of the action, valid for as long as the connection, and
        // drops the checked argument of clicked.
        connect(m_button, &QAbstractButton::clicked, this, [action] { action(); });
        column->addWidget(m_button, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
}

// ---------------------------------------------------------------------------------------
// NimbrelNavButton
//
//   ( pad.h ┬ symbol ┬ spacing ┬ title ┬ pad.h )   height: pad.v + line + pad.v

NimbrelNavButton::NimbrelNavButton(const QString &title, const QString &systemImage, const QString &help,
                                   QWidget *parent, const NavButtonStyle &style)
    : QAbstractButton(parent)
    , m_symbol(systemImage)
    , m_style(style)
{
    // The title lives in the base class: sizeHint() and paintEvent() both read it back through
    // text().
    setText(title);
    setToolTip(help);
    setAccessibleName(title);
    // Selection is kept apart from Qt's check state. A click emits clicked and nothing more, so
    // the owner decides and calls setSelected().
    setCheckable(false);
    setCursor(Qt::PointingHandCursor);
    // Tab can reach the button, but a mouse click does not take the focus from where it was.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The callback reads m_style through this each time it runs, so the shadow's parameters come
    // from the button's own copy of the style.
    m_shadow = new ShadowCaster(this, Shapes::Shape::capsuleShape(), [this] {
        return Shadows::Params{withAlpha(NimbrelTheme::indigo(), m_style.shadowOpacity), m_style.shadowRadius,
                             m_style.shadowOffset};
    });
    // The button starts unselected, so its shadow starts invisible; setSelected() raises the
    // strength.
    m_shadow->setStrength(0.0);
}

// Moves the selection between 0 and 1. The fill, the text colour and the shadow all follow that
// one value, so they change in step. No signal is emitted from here.
void NimbrelNavButton::setSelected(bool selected, bool animated)
{
    // Both the flag and the target of the animation are compared, so a repeated call does not
    // restart a transition already heading the right way.
    if (m_selected == selected && m_selection.target() == (selected ? 1.0 : 0.0))
        return;
    m_selected = selected;
    // The selection is otherwise shown by colour alone; the description passes it to screen
    // readers.
    setAccessibleDescription(selected ? QStringLiteral("sélectionné") : QString());
    const auto repaint = [this] {
        // The shadow is a separate object that update() does not inform, so its strength is set at
        // every step.
        m_shadow->setStrength(m_selection.value());
        update();
    };
    // Without animation the same path is taken with a duration of 0.
    m_selection.animateTo(selected ? 1.0 : 0.0, animated ? m_style.selectionDuration : 0, QEasingCurve::InOutQuad,
                          repaint);
}

// Adds up the parts in drawing order and rounds up, so that a fraction of a pixel does not cut the
// title. Symbol 16, spacing 6, text 50.3 and padding 12 on both sides make 96.3, so 97. The height
// follows the taller of text line and symbol.
QSize NimbrelNavButton::sizeHint() const
{
    const QFontMetricsF metrics(m_style.label.font());
    const qreal symbol = Symbols::extent(m_style.symbolSize);
    const qreal width = symbol + m_style.spacing + metrics.horizontalAdvance(text()) + 2 * m_style.paddingH;
    const qreal height = std::max(metrics.height(), symbol) + 2 * m_style.paddingV;
    return QSize(int(std::ceil(width)), int(std::ceil(height)));
}

void NimbrelNavButton::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    m_hovering = true;
    update();
}

void NimbrelNavButton::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    m_hovering = false;
    update();
}

void NimbrelNavButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const QRectF box(rect());
    const Shapes::Shape capsule = Shapes::Shape::capsuleShape();
    const qreal selection = m_selection.value();

    // The hover fill gives way as the selection comes in: at a selection of 0.25 it has 75% of its
    // opacity, and at 1 it is skipped.
    if (m_hovering && selection < 1.0)
        Shapes::fill(painter, box, capsule, Tint::primary().color(m_style.hoverOpacity * (1.0 - selection)));
    if (selection > 0.0) {
        // The opacity object lives in this block alone, so the fill and border fade in while the
        // focus ring and the label are drawn outside it.
        ScopedPainterOpacity opacity(painter, selection);
        Shapes::fill(painter, box, capsule, NimbrelTheme::brand(box));
        Shapes::strokeInside(painter, box, capsule, m_style.borderWidth, withAlpha(Qt::white, m_style.borderOpacity));
    }
    if (FocusRing::visible(this))
        FocusRing::paint(painter, box, capsule);

    // The text goes from the secondary colour to white in step with the fill behind it, which
    // keeps it legible midway.
    const QColor colour = mix(Theme::palette().secondary, Qt::white, selection);
    const QFont font = m_style.label.font();
    const QFontMetricsF metrics(font);
    const qreal symbol = Symbols::extent(m_style.symbolSize);
    // The same sum as in sizeHint() without the padding. The content is centred from it: in a box
    // 97 wide, a content of 72.3 starts at 48.5 - 36.15 = 12.35.
    const qreal contentWidth = symbol + m_style.spacing + metrics.horizontalAdvance(text());
    qreal x = box.center().x() - contentWidth / 2.0;
    Symbols::draw(painter, QRectF(x, box.center().y() - symbol / 2.0, symbol, symbol), m_symbol, colour,
                  m_style.symbolSize);
    x += symbol + m_style.spacing;
    painter.setFont(font);
    painter.setPen(colour);
    // The text rectangle runs to the right edge of the box and not just to the measured width, so
    // rounding cannot clip the last letter.
    painter.drawText(QRectF(x, box.top(), box.right() - x, box.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---------------------------------------------------------------------------------------
// NimbrelSidebar and SidebarHeader

NimbrelSidebar::NimbrelSidebar(QWidget *content, QWidget *parent, const SidebarStyle &style)
    : QWidget(parent)
    , m_style(style)
    , m_layout(new QVBoxLayout(this))
{
    // The width is fixed by the style, so the surrounding layout can stretch the sidebar in height
    // alone.
    setFixedWidth(style.width);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    // The trailing hairline takes one pixel of the width.
    m_layout->setContentsMargins(0, 0, Space::hairline, 0);
    m_layout->setSpacing(0);
    // The content is optional; when given, it becomes a child of the sidebar.
    if (content)
        m_layout->addWidget(content);
}

void NimbrelSidebar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // A clip affects just what is painted after it, so this has to come before both fills.
    clipToSheet(painter, this);
    const Palette &colours = Theme::palette();
    painter.fillRect(rect(), withAlpha(colours.underPageBackground, m_style.fillOpacity));
    // Drawn in the strip that the layout's right margin leaves free. Child widgets paint over
    // their parent, so content reaching into that strip would hide the line.
    painter.fillRect(QRect(width() - Space::hairline, 0, Space::hairline, height()),
                     withAlpha(colours.primary, m_style.hairlineOpacity));
}

SidebarHeader::SidebarHeader(const QString &title, const QString &subtitle, QWidget *accessory, QWidget *parent,
                             const SidebarHeaderStyle &style)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(style.padding);
    row->setSpacing(style.spacing);
    auto *text = new QVBoxLayout;
    text->setSpacing(style.textSpacing);
    text->addWidget(new TextLabel(title, style.title));
    // This label is kept in a member because setSubtitle() changes it later; the title is set
    // once.
    m_subtitle = new TextLabel(subtitle, style.subtitle, Tint::secondary());
    text->addWidget(m_subtitle);
    // The stretch gives the text the spare width, so an accessory sits at the right edge.
    row->addLayout(text, 1);
    if (accessory)
        row->addWidget(accessory, 0, Qt::AlignVCenter);
}

void SidebarHeader::setSubtitle(const QString &subtitle)
{
    m_subtitle->setText(subtitle);
}

// ---------------------------------------------------------------------------------------
// SelectableRow

SelectableRow::SelectableRow(QWidget *content, QWidget *parent, const SelectableRowStyle &style)
    : QAbstractButton(parent)
    , m_style(style)
    , m_layout(new QHBoxLayout(this))
{
    m_layout->setContentsMargins(style.padding);
    m_layout->setSpacing(Space::ml);
    if (content)
        m_layout->addWidget(content, 1);
    // The row fills the available width, but its height is held to what sizeHint() reports.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
}

// The size comes from the content through the layout, not from a button text. With the fixed
// vertical policy, this is what sets the row's height.
QSize SelectableRow::sizeHint() const
{
    return m_layout->sizeHint();
}

QSize SelectableRow::minimumSizeHint() const
{
    return m_layout->minimumSize();
}

// Switches at once, without a fade or a signal. A click does not call it, so the owner has to keep
// at most one row selected if that is wanted.
void SelectableRow::setSelected(bool selected)
{
    m_selected = selected;
    update();
}

void SelectableRow::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    m_hovering = true;
    // The fade starts from the present value, and each step repaints through the callback. Leaving
    // the row runs the same animation back to 0.
    m_hover.animateTo(1.0, m_style.hoverDuration, QEasingCurve::OutCubic, [this] { update(); });
}

void SelectableRow::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    m_hovering = false;
    m_hover.animateTo(0.0, m_style.hoverDuration, QEasingCurve::OutCubic, [this] { update(); });
}

void SelectableRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const QRectF box(rect());
    const Shapes::Shape shape = Shapes::Shape::rounded(m_style.radius);
    // Selection hides the hover fill, but the hover value goes on changing underneath. A row
    // deselected with the pointer still over it therefore shows its hover at once.
    if (m_selected) {
        Shapes::fill(painter, box, shape, NimbrelTheme::brandSoft(box));
        Shapes::strokeInside(painter, box, shape, m_style.borderWidth,
                             withAlpha(NimbrelTheme::indigo(), m_style.borderOpacity));
    } else if (m_hover.value() > 0.0) {
        // The animated value scales the opacity: halfway through the fade, at 0.5, the fill has
        // half of hoverOpacity.
        Shapes::fill(painter, box, shape, Tint::primary().color(m_style.hoverOpacity * m_hover.value()));
    }
    if (FocusRing::visible(this))
        FocusRing::paint(painter, box, shape);
}

// ---------------------------------------------------------------------------------------
// NimbrelSearchField
//
//   ┌ pad.h ┬ magnifier ┬ spacing ┬ field ─────────────┬ spacing ┬ clear ┬ pad.h ┐

namespace {

// The clear button: a plain "xmark.circle.fill".
class ClearButton : public QAbstractButton
{
public:
    ClearButton(qreal size, qreal opacity, QWidget *parent)
        : QAbstractButton(parent)
        , m_size(size)
        , m_opacity(opacity)
    {
        // Rounded up to whole pixels, so that the symbol fits inside the button.
        const int side = int(std::ceil(Symbols::extent(size)));
        setFixedSize(side, side);
        // The search field sets a text cursor, which its children inherit unless they set their
        // own.
        setCursor(Qt::ArrowCursor);
        // Clicking the button leaves the focus in the editor, so typing can go on straight after
        // clearing.
        setFocusPolicy(Qt::NoFocus);
        // The button has no text, so without this name a screen reader would have nothing to say.
        setAccessibleName(QStringLiteral("Effacer"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        // Full opacity while pressed is the button's feedback; otherwise it keeps the fainter
        // opacity given to it.
        Symbols::draw(painter, QRectF(rect()), u"xmark.circle.fill",
                      Tint::secondary().color(isDown() ? 1.0 : m_opacity), m_size);
    }

private:
    qreal m_size;
    qreal m_opacity;
};

} // namespace

NimbrelSearchField::NimbrelSearchField(const QString &placeholder, bool large, QWidget *parent,
                                       const SearchFieldStyle &style)
    : QWidget(parent)
    , m_style(style)
    , m_large(large)
    , m_edit(new QLineEdit(this))
    , m_clear(new ClearButton(style.clearSize, style.clearOpacity, this))
{
    auto *row = new QHBoxLayout(this);
    // The large flag picks the padding, the symbol size and the text style; the remaining measures
    // are shared by both sizes.
    row->setContentsMargins(large ? style.largePadding : style.padding);
    row->setSpacing(style.spacing);
    row->addWidget(new SymbolView(QStringLiteral("magnifyingglass"), large ? style.largeSymbolSize : style.symbolSize,
                                  Tint::secondary()),
                   0, Qt::AlignVCenter);
    m_edit->setFrame(false);
    m_edit->setPlaceholderText(placeholder);
    m_edit->setAccessibleName(placeholder); // what a screen reader says once text hides the placeholder
    m_edit->setFont((large ? style.largeText : style.text).font());
    m_edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The frame around the editor is painted by this widget, so the editor's own background and
    // border are switched off.
    m_edit->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; }"));
    // The editor gets the focus events, so the filter is needed to repaint the border around it.
    m_edit->installEventFilter(this);
    row->addWidget(m_edit, 1);
    row->addWidget(m_clear, 0, Qt::AlignVCenter);
    // The field starts empty, so there is nothing to clear yet; the textChanged handler shows the
    // button later.
    m_clear->hide();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Focusing the field as a whole focuses the editor inside it.
    setFocusProxy(m_edit);
    setCursor(Qt::IBeamCursor);

    // The one place where a change of text is handled. Typing, setText() and the clear button all
    // end up here, so the button's visibility and the outgoing signal stay in step with the text.
    connect(m_edit, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_clear->setVisible(!text.isEmpty());
        Q_EMIT textChanged(text);
    });
    // Clearing raises the editor's textChanged, which hides this button and tells listeners about
    // the empty text.
    connect(m_clear, &QAbstractButton::clicked, this, [this] { m_edit->clear(); });
}

QString NimbrelSearchField::text() const
{
    return m_edit->text();
}

// A text different from the present one emits textChanged just as typing does, so a listener that
// calls this must expect to be called back.
void NimbrelSearchField::setText(const QString &text)
{
    m_edit->setText(text);
}

// Repaints when the focus comes or goes and lets the event continue to the editor, as the base
// class returns false.
bool NimbrelSearchField::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

void NimbrelSearchField::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const QRectF box(rect());
    const Shapes::Shape shape = Shapes::Shape::rounded(m_style.radius);
    Shapes::fill(painter, box, shape, Tint::primary().color(m_style.fillOpacity));
    // The focus is read while painting, so there is no separate flag that could fall out of step
    // with the editor.
    const QColor border = m_edit->hasFocus() ? withAlpha(NimbrelTheme::indigo(), m_style.focusBorderOpacity)
                                             : Tint::primary().color(m_style.borderOpacity);
    Shapes::strokeInside(painter, box, shape, m_style.borderWidth, border);
}

// ---------------------------------------------------------------------------------------
// NimbrelLinkChip
//
//   ( pad.h ┬ symbol ┬ spacing ┬ title ┬ spacing ┬ ↗ ┬ pad.h )

NimbrelLinkChip::NimbrelLinkChip(const QString &title, const QString &systemImage, const QUrl &url, QWidget *parent,
                                 const LinkChipStyle &style)
    : QAbstractButton(parent)
    , m_symbol(systemImage)
    , m_url(url)
    , m_style(style)
{
    setText(title);
    // The tooltip shows the full address, so the target can be read before it is opened.
    setToolTip(url.toString());
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Bound to clicked, so a press of Space on the focused chip opens the link as the mouse does.
    connect(this, &QAbstractButton::clicked, this, [this] { QDesktopServices::openUrl(m_url); });
}

// Two symbols, the text, two spacings and two paddings. With symbol 14, text 60.4, arrow 10,
// spacing 5 and padding 10, that is 114.4, rounded up to 115. The arrow does not count in the
// height.
QSize NimbrelLinkChip::sizeHint() const
{
    const QFontMetricsF metrics(m_style.label.font());
    const qreal width = Symbols::extent(m_style.symbolSize) + metrics.horizontalAdvance(text())
                        + Symbols::extent(m_style.arrowSize) + 2 * m_style.spacing + 2 * m_style.paddingH;
    const qreal height = std::max(metrics.height(), Symbols::extent(m_style.symbolSize)) + 2 * m_style.paddingV;
    return QSize(int(std::ceil(width)), int(std::ceil(height)));
}

void NimbrelLinkChip::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    // Only the hover value changes here; paintEvent() turns it into an opacity.
    m_hover.animateTo(1.0, Motion::press, QEasingCurve::OutCubic, [this] { update(); });
}

void NimbrelLinkChip::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    m_hover.animateTo(0.0, Motion::press, QEasingCurve::OutCubic, [this] { update(); });
}

void NimbrelLinkChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const QRectF box(rect());
    const Shapes::Shape capsule = Shapes::Shape::capsuleShape();
    // Blends between the resting and the hover opacity: from 0.04 to 0.08, a hover value of 0.5
    // gives 0.06. While the button is down the pressed opacity replaces the blend at once.
    const qreal fill = m_style.fillOpacity + (m_style.hoverOpacity - m_style.fillOpacity) * m_hover.value();
    Shapes::fill(painter, box, capsule, Tint::primary().color(isDown() ? m_style.pressedOpacity : fill));
    Shapes::strokeInside(painter, box, capsule, m_style.borderWidth, Tint::primary().color(m_style.borderOpacity));
    if (FocusRing::visible(this))
        FocusRing::paint(painter, box, capsule);

    const QColor primary = Tint::primary().color();
    // Drawing starts at the left padding and moves x along, part by part, in the order that
    // sizeHint() adds up.
    qreal x = m_style.paddingH;
    const qreal symbol = Symbols::extent(m_style.symbolSize);
    Symbols::draw(painter, QRectF(x, box.center().y() - symbol / 2.0, symbol, symbol), m_symbol, primary,
                  m_style.symbolSize);
    x += symbol + m_style.spacing;
    const QFont font = m_style.label.font();
    const qreal textWidth = QFontMetricsF(font).horizontalAdvance(text());
    painter.setFont(font);
    painter.setPen(primary);
    // One spare pixel keeps rounding from clipping the text. It is left out of the advance below,
    // so the arrow stays where sizeHint() counted it.
    painter.drawText(QRectF(x, box.top(), textWidth + 1, box.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    x += textWidth + m_style.spacing;
    // With the numbers from sizeHint(), the arrow starts at 10 + 14 + 5 + 60.4 + 5 = 94.4 and ends
    // at 104.4, which leaves the right padding free.
    const qreal arrow = Symbols::extent(m_style.arrowSize);
    Symbols::draw(painter, QRectF(x, box.center().y() - arrow / 2.0, arrow, arrow), u"arrow.up.right",
                  Tint::secondary().color(m_style.arrowOpacity), m_style.arrowSize);
}

// ---------------------------------------------------------------------------------------
// Scroll areas

QScrollArea *makeScrollArea(QWidget *parent)
{
    auto *area = new QScrollArea(parent);
    area->setFrameShape(QFrame::NoFrame);
    // The content is resized to the viewport, so labels wrap to its width. This matters because
    // the horizontal bar is off and wider content could not be scrolled into view.
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setAutoFillBackground(false);
    // The viewport is a widget of its own and would otherwise paint over whatever lies behind the
    // area.
    area->viewport()->setAutoFillBackground(false);
    // No Tab stop of its own, which would show nothing: the keyboard goes from control to
    // control inside, and the area follows the focus to keep it in view.
    area->setFocusPolicy(Qt::NoFocus);
    useThinScrollBar(area);
    return area;
}

// Styles the vertical bar alone. The line buttons get a height of 0 so that just the handle is
// left, and its minimum height keeps it easy to grab when the content is very long.
void useThinScrollBar(QAbstractScrollArea *area)
{
    area->verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 10px; margin: 4px 2px 4px 0; }"
        "QScrollBar::handle:vertical { background: rgba(128, 128, 140, 0.38); border-radius: 4px; min-height: 32px; }"
        "QScrollBar::handle:vertical:hover { background: rgba(128, 128, 140, 0.6); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
}

// Puts the header and a hairline above a scrolling body, so both stay in view while the body
// moves. The sheet must not have a layout yet. The returned column belongs to the body, and the
// caller adds its widgets there.
QVBoxLayout *sheetColumn(QWidget *sheet, SheetHeader *header, const QMargins &padding, int spacing)
{
    auto *outer = new QVBoxLayout(sheet);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(header);
    outer->addWidget(new Hairline(Qt::Horizontal));
    QScrollArea *scroll = makeScrollArea();
    auto *body = new QWidget;
    // The layout is set on the body before the body goes into the scroll area, as QScrollArea
    // requires; widgets added to the column afterwards still resize the body.
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(padding);
    column->setSpacing(spacing);
    setScrollContent(scroll, body);
    // The stretch gives the scroll area all the height that the header and the hairline leave.
    outer->addWidget(scroll, 1);
    return column;
}

// The area takes ownership of the content and deletes the widget it held before, so pointers to
// the old content become invalid. The content must not be null.
void setScrollContent(QScrollArea *area, QWidget *content)
{
    area->setWidget(content);
    // The order matters: setWidget() turns the content's background fill on, so it has to be
    // turned off afterwards for the sheet to show through.
    content->setAutoFillBackground(false);
}
