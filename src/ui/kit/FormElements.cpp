/*
 * Builds and paints the input controls of a form, plus helpers for titled fields, symbol icons,
 * tinted boxes and fonts. The controls take their look from a style struct given at construction
 * and repaint when their state changes. In the stepper and the picker, user input and calls from
 * code go through the same setter, which checks the value before it signals a change. The text
 * fields leave editing to a Qt editor and watch its focus from outside, while the switch builds on
 * the check state of QAbstractButton.
 */
#include "ui/kit/FormElements.h"

#include "ui/kit/Buttons.h"
#include "ui/kit/Symbols.h"

#include <QAction>
#include <QMenu>
#include <QPixmap>

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QApplication>
#include <QPainter>
#include <QPlainTextEdit>

// ---------------------------------------------------------------------------------------
// FieldFrame
//
//   ( pad ┬ editor ┬ pad )   rounded fill, hairline border (indigo while focused)

FieldFrame::FieldFrame(QWidget *editor, QWidget *parent, const FieldStyle &style)
    : QWidget(parent)
    , m_editor(editor)
    , m_style(style)
{
    // Adding the editor to this layout makes it a child of the frame, which then owns and deletes
    // it. The editor must not be null.
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(style.padding);
    layout->addWidget(editor);
    editor->setFont(style.text.font());
    editor->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The editor shows no background or border of its own, because paintEvent() draws both beneath
    // it.
    editor->setStyleSheet(QStringLiteral("background: transparent; border: none; padding: 0;"));
    // Focus events reach the editor, not the frame, so this filter is how the frame learns that
    // its border must change.
    editor->installEventFilter(this);
    setFocusProxy(editor);
}

FieldFrame *FieldFrame::lineField(const QString &placeholder, QWidget *parent, const FieldStyle &style)
{
    auto *edit = new QLineEdit;
    edit->setFrame(false);
    edit->setPlaceholderText(placeholder);
    auto *frame = new FieldFrame(edit, parent, style);
    // A fixed vertical policy keeps the field one line high when the surrounding layout has height
    // to spare.
    frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return frame;
}

FieldFrame *FieldFrame::textArea(int minimumHeight, int maximumHeight, QWidget *parent, const FieldStyle &style)
{
    auto *edit = new QPlainTextEdit;
    edit->setFrameShape(QFrame::NoFrame);
    edit->viewport()->setAutoFillBackground(false);
    // Tab moves to the next control instead of typing a tab, so the keyboard can leave the area.
    edit->setTabChangesFocus(true);
    auto *frame = new FieldFrame(edit, parent, style);
    // The limits apply to the whole frame, padding included: a minimum of 80 with 7 above and
    // below leaves the editor at least 66.
    frame->setMinimumHeight(minimumHeight);
    frame->setMaximumHeight(maximumHeight);
    frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return frame;
}

// Null when the editor is of another kind, as in a frame made by textArea().
QLineEdit *FieldFrame::lineEdit() const
{
    return qobject_cast<QLineEdit *>(m_editor);
}

// Null in a frame made by lineField(); callers must know the kind or test the result.
QPlainTextEdit *FieldFrame::textEdit() const
{
    return qobject_cast<QPlainTextEdit *>(m_editor);
}

// Watches without consuming: the base class returns false, so the editor still gets its focus
// event.
bool FieldFrame::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_editor && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

void FieldFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const QRectF box(rect());
    const Shapes::Shape shape = Shapes::Shape::rounded(m_style.radius);
    Shapes::fill(painter, box, shape, Tint::primary().color(m_style.fillOpacity));
    // The focus is asked for at paint time and not stored, so a plain update() from eventFilter()
    // is enough to switch the border.
    const QColor border = m_editor->hasFocus() ? withAlpha(NimbrelTheme::indigo(), m_style.focusBorderOpacity)
                                               : Tint::primary().color(m_style.borderOpacity);
    Shapes::strokeInside(painter, box, shape, m_style.borderWidth, border);
}

// ---------------------------------------------------------------------------------------
// NimbrelSwitch

NimbrelSwitch::NimbrelSwitch(QWidget *parent, const SwitchStyle &style)
    : QAbstractButton(parent)
    , m_style(style)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize NimbrelSwitch::sizeHint() const
{
    return m_style.track.toSize();
}

// Qt calls this from setChecked(). During a click it holds the call back, so the jump does not cut
// short the slide started in nextCheckState().
void NimbrelSwitch::checkStateSet()
{
    // Set from code: no slide.
    m_position.jumpTo(isChecked() ? 1.0 : 0.0);
    update();
}

// The base class flips the state first; isChecked() then gives the new end of the slide, and every
// animation step asks for a repaint.
void NimbrelSwitch::nextCheckState()
{
    QAbstractButton::nextCheckState();
    m_position.animateTo(isChecked() ? 1.0 : 0.0, m_style.duration, QEasingCurve::OutCubic, [this] { update(); });
}

void NimbrelSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    if (!isEnabled())
        painter.setOpacity(m_style.disabledOpacity);
    const qreal t = m_position.value();
    // The track keeps its styled size and is centred vertically: in a widget 30 high, a track of
    // 20 starts at 5.
    const QRectF track(QPointF(0, (height() - m_style.track.height()) / 2), m_style.track);
    Shapes::fill(painter, track, Shapes::Shape::capsuleShape(),
                 mix(Tint::primary().color(m_style.offOpacity), NimbrelTheme::mint(), t));
    const qreal knob = track.height() - 2 * m_style.knobInset;
    // With the default style the knob is 20 - 2 * 2 = 16 wide. Its left edge runs from 2 at t = 0
    // to 2 + (34 - 16 - 4) = 16 at t = 1, which leaves the same inset of 2 on the right.
    const qreal x = track.left() + m_style.knobInset + t * (track.width() - knob - 2 * m_style.knobInset);
    const QRectF knobRect(x, track.top() + m_style.knobInset, knob, knob);
    Shapes::fill(painter, knobRect, Shapes::Shape::capsuleShape(), QColor(Qt::white));
    Shapes::strokeInside(painter, knobRect, Shapes::Shape::capsuleShape(), m_style.knobBorderWidth,
                         QColor::fromRgbF(0, 0, 0, m_style.knobBorder));
    if (FocusRing::visible(this))
        FocusRing::paint(painter, track, Shapes::Shape::capsuleShape());
}

// ---------------------------------------------------------------------------------------
// NimbrelStepper
//
//   [−] ┬ spacing ┬ value text ┬ spacing ┬ [+]

NimbrelStepper::NimbrelStepper(int minimum, int maximum, int step, std::function<QString(int)> label, QWidget *parent,
                               const StepperStyle &style)
    : QWidget(parent)
    , m_minimum(minimum)
    , m_maximum(maximum)
    , m_step(std::max(1, step))
    , m_value(minimum)
    , m_label(std::move(label))
    , m_minus(NimbrelButton::iconButton(QStringLiteral("minus"), style.buttonSize, QString(), this))
    , m_plus(NimbrelButton::iconButton(QStringLiteral("plus"), style.buttonSize, QString(), this))
    , m_text(new TextLabel(QString(), style.value, Tint::primary(), 1.0, this))
    , m_disabledOpacity(style.disabledOpacity)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(style.spacing);
    row->addWidget(m_minus);
    row->addWidget(m_text);
    row->addWidget(m_plus);
    row->addStretch(1);
    // As wide as the widest value, so that the + button stays put while the value changes.
    const QFontMetrics metrics(style.value.font());
    // Both bounds are measured through m_label, because the label parameter has already been moved
    // from.
    int widest = 0;
    for (int value : {minimum, maximum})
        widest = std::max(widest, metrics.horizontalAdvance(m_label ? m_label(value) : QString::number(value)));
    m_text->setMinimumWidth(widest + 1);
    // Holding a button down repeats clicked, and so setValue(), until refresh() disables that
    // button at its bound.
    m_minus->setAutoRepeat(true);
    m_plus->setAutoRepeat(true);
    connect(m_minus, &QAbstractButton::clicked, this, [this] { setValue(m_value - m_step); });
    connect(m_plus, &QAbstractButton::clicked, this, [this] { setValue(m_value + m_step); });
    refresh();
}

// Clamps before comparing, so a step past a bound lands on it. From 10 to 60 by 15, the + button
// gives 25, 40, 55, then 60; the next − gives 45. The minimum must not exceed the maximum, as
// std::clamp requires.
void NimbrelStepper::setValue(int value)
{
    value = std::clamp(value, m_minimum, m_maximum);
    if (value == m_value)
        return;
    // The value and the display are up to date before the signal goes out, so a slot can read
    // value() or call setValue() again.
    m_value = value;
    refresh();
    Q_EMIT valueChanged(value);
}

// Dims the value text along with the control; the text is a separate label whose opacity has to be
// set here.
void NimbrelStepper::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange)
        m_text->setTint(Tint::primary(), isEnabled() ? 1.0 : m_disabledOpacity);
    QWidget::changeEvent(event);
}

void NimbrelStepper::refresh()
{
    m_text->setText(m_label ? m_label(m_value) : QString::number(m_value));
    // A button goes dead at its own bound; with equal bounds both are disabled.
    m_minus->setEnabled(m_value > m_minimum);
    m_plus->setEnabled(m_value < m_maximum);
}

// ---------------------------------------------------------------------------------------
// SegmentedPicker
//
//   ( inset ┬ segment ┬ segment ┬ … ┬ inset )   each segment: pad.h ┬ label ┬ pad.h

SegmentedPicker::SegmentedPicker(const QStringList &options, QWidget *parent, const SegmentedStyle &style)
    : QWidget(parent)
    , m_options(options)
    , m_style(style)
{
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // sizeHint() measures with this font, and a painter opened on the widget starts with it, so
    // measured and drawn text agree.
    setFont(style.label.font());
}

// An index outside the options is ignored, so -1 does not clear the choice. Choosing the current
// option again emits nothing, while a real change signals whether it came from a click or from
// code.
void SegmentedPicker::setCurrentIndex(int index)
{
    if (index < 0 || index >= m_options.size() || index == m_current)
        return;
    m_current = index;
    update();
    Q_EMIT currentIndexChanged(index);
}

// All segments get the width of the longest option. With three options, a widest text of 40,
// padding 10 and inset 2, the width is 3 * 60 + 2 * 2 = 184.
QSize SegmentedPicker::sizeHint() const
{
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString &option : m_options)
        widest = std::max(widest, metrics.horizontalAdvance(option));
    const int segmentWidth = widest + 2 * m_style.paddingH;
    return {int(m_options.size()) * segmentWidth + 2 * m_style.inset,
            metrics.height() + 2 * m_style.paddingV + 2 * m_style.inset};
}

// Divides the actual width, not the hinted one, so painting and hit testing agree at any size. At
// 184 wide with inset 2 and three options, segment 1 starts at 62 and is 60 wide. The lower limit
// of 1 avoids dividing by zero when there are no options.
QRectF SegmentedPicker::segment(int index) const
{
    const qreal each = (width() - 2.0 * m_style.inset) / std::max<qsizetype>(1, m_options.size());
    return {m_style.inset + index * each, qreal(m_style.inset), each, height() - 2.0 * m_style.inset};
}

void SegmentedPicker::mousePressEvent(QMouseEvent *event)
{
    for (int i = 0; i < m_options.size(); ++i) {
        if (segment(i).contains(event->position()))
            setCurrentIndex(i);
    }
}

void SegmentedPicker::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    // The track's radius is the chip's plus the inset, which keeps the two rounded corners
    // concentric.
    Shapes::fill(painter, QRectF(rect()), Shapes::Shape::rounded(m_style.radius + m_style.inset),
                 Tint::primary().color(m_style.trackOpacity));
    const QRectF chosen = segment(m_current);
    Shapes::fill(painter, chosen, Shapes::Shape::rounded(m_style.radius),
                 Theme::palette().pick(QColor(Qt::white), Theme::palette().controlBackground));
    Shapes::strokeInside(painter, chosen, Shapes::Shape::rounded(m_style.radius), m_style.borderWidth,
                         Tint::primary().color(m_style.selectedBorder));
    // Labels come last, on top of the chip, in the same rectangles that mousePressEvent() tests.
    for (int i = 0; i < m_options.size(); ++i) {
        painter.setPen(i == m_current ? Tint::primary().color() : Tint::secondary().color());
        painter.drawText(segment(i), Qt::AlignCenter, m_options.at(i));
    }
}

// ---------------------------------------------------------------------------------------
// titledField
//
//   title
//   spacing
//   field
//   spacing
//   help

QWidget *titledField(const QString &title, QWidget *field, const QString &help, const TitledFieldStyle &style)
{
    // The box has no parent yet: the caller must place it in a layout or give it one. The field
    // becomes its child and is deleted with it.
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(style.spacing);
    column->addWidget(new TextLabel(title, style.title));
    column->addWidget(field);
    if (!help.isEmpty()) {
        auto *line = new TextLabel(help, style.help, Tint::secondary());
        line->setWrapping();
        column->addWidget(line);
    }
    return box;
}

// ---------------------------------------------------------------------------------------
// IconMenuButton

QIcon symbolIcon(const QString &symbol, qreal size)
{
    // The pixmap has physical pixels but is drawn in logical units: size 16 at ratio 2 gives 32 by
    // 32 pixels, and the symbol still draws into 0 to 16. Without an application object the ratio
    // is 1.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSizeF(size * ratio, size * ratio).toSize());
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's content is undefined, so it is cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    // The colour is baked into the pixmap; an icon made earlier keeps its colour if the primary
    // colour changes.
    Symbols::draw(painter, QRectF(0, 0, size, size), symbol, Tint::primary().color(), size);
    return QIcon(pixmap);
}

IconMenuButton::IconMenuButton(const QStringList &choices, QWidget *parent, const IconMenuStyle &style)
    : QWidget(parent)
{
    ButtonStyle look = ButtonStyle::secondary();
    // The button gets a fixed size below, so padding would just take room from the symbol.
    look.paddingH = 0;
    look.paddingV = 0;
    look.symbolSize = style.symbolSize;
    m_button = new NimbrelButton(QString(), QStringLiteral("square.grid.2x2"), look, this);
    m_button->setFixedSize(style.box);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_button);
    auto *menu = new QMenu(this);
    m_menu = menu;
    for (const QString &symbol : choices) {
        // The glyph and its name in words; the symbol's own name is what gets stored.
        QAction *action = menu->addAction(symbolIcon(symbol), Symbols::label(symbol));
        action->setData(symbol);
        // A choice is announced but not shown: the button keeps its symbol until the owner calls
        // setSymbol().
        connect(action, &QAction::triggered, this, [this, symbol] { Q_EMIT chosen(symbol); });
    }
    // The position is worked out at each click, since the window may have moved. popup() returns
    // at once, and the choice arrives later through the action.
    connect(m_button, &QAbstractButton::clicked, this, [this, menu] { menu->popup(m_button->mapToGlobal(QPoint(0, m_button->height()))); });
}

void IconMenuButton::setSymbol(const QString &symbol)
{
    m_button->setSymbol(symbol);
}

// ---------------------------------------------------------------------------------------
// TintedBox

TintedBox::TintedBox(QWidget *content, Tint tint, QWidget *parent, const TintedBoxStyle &style)
    : QWidget(parent)
    , m_tint(tint)
    , m_style(style)
{
    auto *layout = new QVBoxLayout(this);
    // The padding keeps the content inside the painted background, and addWidget() hands the
    // content over to this box.
    layout->setContentsMargins(style.padding, style.padding, style.padding, style.padding);
    layout->addWidget(content);
}

void TintedBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    Shapes::fill(painter, QRectF(rect()), Shapes::Shape::rounded(m_style.radius), m_tint.color(m_style.fillOpacity));
}

// Just the family is replaced, so the rest of the style's font stays. The style hint guides Qt to
// a fixed-width font if no family has that name.
QFont monospaceFont(const TextStyle &style)
{
    QFont font = style.font();
    font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    return font;
}
