/*
 * Widgets and helpers that act on the window hosting them: they move it, configure it, bring it
 * back on screen and draw its buttons. They look the host up with window() at the moment of use,
 * so no pointer to it can go stale when a widget is reparented. Dragging is a small state machine
 * run by press, move and release. The configurator puts its callback off by one turn of the event
 * loop. In the round controls a single geometry function serves painting and hit testing, and a
 * click counts only when press and release land on the same index.
 */
#include "ui/kit/WindowElements.h"

#include "ui/kit/Painting.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyleHints>
#include <QTimer>
#include <QWindow>

#include <cmath>

// ---------------------------------------------------------------------------------------
// WindowDragHandle

WindowDragHandle::WindowDragHandle(QWidget *parent)
    : QWidget(parent)
{
}

void WindowDragHandle::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_drag = Drag::Pressed;
    m_pressAt = event->globalPosition().toPoint();
    // Measured from the frame corner because move() places the frame as well, which keeps the same
    // spot under the pointer. A press at (510, 212) on a frame at (500, 200) stores (10, 12); with
    // the pointer at (610, 312) the fallback then moves the window to (600, 300).
    m_pressOffset = m_pressAt - window()->frameGeometry().topLeft();
    event->accept();
}

void WindowDragHandle::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    // Once the state is System the window manager moves the window, so moving it here too would
    // compete with it. None means the press did not start a drag here.
    if (!(event->buttons() & Qt::LeftButton) || m_drag == Drag::None || m_drag == Drag::System)
        return;
    const QPoint at = event->globalPosition().toPoint();
    if (m_drag == Drag::Pressed) {
        // Below the platform's drag distance this is still a click. With a distance of 10, going 6
        // right and 3 down makes 9 and does nothing yet.
        if ((at - m_pressAt).manhattanLength() < QGuiApplication::styleHints()->startDragDistance())
            return;
        QWindow *handle = window()->windowHandle();
        // Asked once per press, since the state leaves Pressed either way. A missing window handle
        // or a platform that refuses the system move falls back to Manual.
        m_drag = handle && handle->startSystemMove() ? Drag::System : Drag::Manual;
    }
    if (m_drag == Drag::Manual && !window()->isMaximized())
        window()->move(at - m_pressOffset);
}

void WindowDragHandle::mouseReleaseEvent(QMouseEvent *event)
{
    m_drag = Drag::None;
    event->accept();
}

void WindowDragHandle::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseDoubleClickEvent(event);
    // Qt delivers the second press as this event in place of a press, so m_drag stays None and
    // moving during the second click does not drag the window.
    QWidget *top = window();
    top->isMaximized() ? top->showNormal() : top->showMaximized();
    event->accept();
}

// ---------------------------------------------------------------------------------------
// WindowConfigurator

WindowConfigurator::WindowConfigurator(std::function<void(QWidget *)> configure, QWidget *parent)
    : QWidget(parent)
    , m_configure(std::move(configure))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(0, 0);
    schedule();
}

bool WindowConfigurator::event(QEvent *event)
{
    // A parent may be joined before its native window exists, when the callback would be skipped;
    // the later Show event gives it another chance.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)
        schedule();
    return QWidget::event(event);
}

void WindowConfigurator::schedule()
{
    // Requests made before the timer fires collapse into one call: construction, reparenting and
    // showing in the same turn configure the window once.
    if (m_scheduled)
        return;
    m_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the early return and before the callback, so a skipped attempt can be
        // repeated and an event raised by m_configure can schedule a new one.
        m_scheduled = false;
        QWidget *top = window();
        // Only a real window counts: the configurator's own top level does not.
        if (top == this || !top->windowHandle())
            return;
        if (m_configure)
            m_configure(top);
    });
}

// ---------------------------------------------------------------------------------------
// WindowPlacement

namespace WindowPlacement {

bool isLost(const QRect &frame, const QList<QRect> &visibleAreas)
{
    // Any overlap is enough. With an area 1920 wide starting at 0, a frame whose left edge is at
    // 1919 is still found, one at 1920 is lost. An empty list of areas makes every frame lost.
    for (const QRect &area : visibleAreas) {
        if (area.intersects(frame))
            return false;
    }
    return true;
}

void ensureVisible(QWidget *window)
{
    if (!window)
        return;
    QList<QRect> areas;
    // The available geometry leaves out panels and docks, so a window lying wholly beneath one
    // counts as lost.
    for (const QScreen *screen : QGuiApplication::screens())
        areas.append(screen->availableGeometry());
    const QRect frame = window->frameGeometry();
    if (!isLost(frame, areas))
        return;
    const QScreen *primary = QGuiApplication::primaryScreen();
    if (!primary)
        return;
    QRect centred = frame;
    centred.moveCenter(primary->availableGeometry().center());
    window->move(centred.topLeft());
}

} // namespace WindowPlacement

// ---------------------------------------------------------------------------------------
// WindowControls
//
//   ( – ) spacing ( □ ) spacing ( × )      in the desktop's order, each a flat circle

WindowControls::WindowControls(QWidget *parent, const WindowControlsStyle &style)
    : QWidget(parent)
    , m_style(style)
{
    // Without tracking, Qt sends moves only while a button is held and the hover fill would not
    // appear.
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void WindowControls::setButtons(const QList<WindowButton> &buttons)
{
    // Stored first, because sizeHint() computes the fixed size from m_buttons.
    m_buttons = buttons;
    setFixedSize(sizeHint());
    QStringList names;
    for (WindowButton button : buttons) {
        names.append(button == WindowButton::Close      ? QStringLiteral("Fermer")
                     : button == WindowButton::Minimize ? QStringLiteral("Réduire")
                                                        : QStringLiteral("Agrandir"));
    }
    setAccessibleName(names.join(QStringLiteral(", ")));
    setVisible(!buttons.isEmpty());
    update();
}

QSize WindowControls::sizeHint() const
{
    const qsizetype count = m_buttons.size();
    // Without this case the formula below would give a width of minus one spacing. Otherwise the
    // gaps lie only between circles: three of 24 with a spacing of 8 need 3 × 24 + 2 × 8 = 88.
    if (count == 0)
        return QSize(0, 0);
    const qreal width = count * m_style.diameter + (count - 1) * m_style.spacing;
    return QSize(int(std::ceil(width)), int(std::ceil(m_style.diameter)));
}

QRectF WindowControls::controlRect(int index) const
{
    const qreal x = index * (m_style.diameter + m_style.spacing);
    return QRectF(x, (height() - m_style.diameter) / 2.0, m_style.diameter, m_style.diameter);
}

QPoint WindowControls::centreOf(WindowButton button) const
{
    const qsizetype index = m_buttons.indexOf(button);
    return index < 0 ? QPoint(-1, -1) : controlRect(int(index)).center().toPoint();
}

int WindowControls::controlAt(const QPoint &point) const
{
    // The test uses each circle's bounding square, so its corners respond too. A point in the
    // spacing gives -1, which mousePressEvent() turns into an ignored press.
    for (int i = 0; i < m_buttons.size(); ++i) {
        if (controlRect(i).contains(point))
            return i;
    }
    return -1;
}

void WindowControls::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // ParentChange reaches only the widget that is itself reparented; ActivationChange catches a
    // window gained through an ancestor. Installing the same filter again does not duplicate it,
    // so repeating this is harmless.
    if (event->type() == QEvent::ActivationChange || event->type() == QEvent::ParentChange) {
        if (window() != this)
            window()->installEventFilter(this);
        update();
    }
}

bool WindowControls::eventFilter(QObject *watched, QEvent *event)
{
    // The state change is sent to the window, not to this child, yet the maximise glyph depends on
    // it. Comparing with window() drops events from a former host. The event is passed on, not
    // consumed.
    if (watched == window() && event->type() == QEvent::WindowStateChange)
        update();
    return QWidget::eventFilter(watched, event);
}

void WindowControls::mouseMoveEvent(QMouseEvent *event)
{
    const int hovered = controlAt(event->position().toPoint());
    if (hovered != m_hovered) {
        m_hovered = hovered;
        update();
    }
    event->accept();
}

void WindowControls::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_hovered = -1;
    m_pressed = -1;
    update();
}

void WindowControls::mousePressEvent(QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton ? controlAt(event->position().toPoint()) : -1;
    if (m_pressed < 0)
        return event->ignore(); // a press between the buttons drags the window
    update();
    event->accept();
}

void WindowControls::mouseReleaseEvent(QMouseEvent *event)
{
    const int released = controlAt(event->position().toPoint());
    const int pressed = m_pressed;
    m_pressed = -1;
    update();
    // The first test matters because a release between the buttons also yields -1, which would
    // equal an absent press and index the list with -1. Pressing one control and releasing on
    // another does nothing.
    if (pressed >= 0 && released == pressed)
        trigger(m_buttons.at(pressed));
}

void WindowControls::trigger(WindowButton button)
{
    QWidget *top = window();
    switch (button) {
    case WindowButton::Close:
        top->close();
        break;
    case WindowButton::Minimize:
        top->showMinimized();
        break;
    case WindowButton::Maximize:
        top->isMaximized() ? top->showNormal() : top->showMaximized();
        break;
    }
}

namespace {

// The line symbols of the controls, drawn in a square of side `size` centred on `centre`.
void drawGlyph(QPainter &painter, WindowButton button, bool maximised, QPointF centre, qreal size)
{
    const qreal h = size / 2.0;
    switch (button) {
    case WindowButton::Close:
        painter.drawLine(centre + QPointF(-h, -h), centre + QPointF(h, h));
        painter.drawLine(centre + QPointF(-h, h), centre + QPointF(h, -h));
        break;
    case WindowButton::Minimize:
        // With a size of 9, h is 4.5 and the line lies 2.7 below the centre.
        painter.drawLine(centre + QPointF(-h, h * 0.6), centre + QPointF(h, h * 0.6));
        break;
    case WindowButton::Maximize:
        if (!maximised) {
            painter.drawRoundedRect(QRectF(centre - QPointF(h, h), QSizeF(size, size)), 1.5, 1.5);
        } else {
            // Restore: a smaller square in front of the corner of another.
            const qreal inner = size * 0.72;
            // For a size of 9, inner is 6.48: the front square spans -4.5 to 1.98 across and -1.98
            // to 4.5 down, relative to the centre. The path below draws only the top and right
            // edges of an equal square shifted by 2.52 right and up, so no line crosses the front
            // one.
            painter.drawRoundedRect(QRectF(centre + QPointF(-h, h - inner), QSizeF(inner, inner)), 1.2, 1.2);
            QPainterPath back;
            back.moveTo(centre + QPointF(-h + size - inner, -h));
            back.lineTo(centre + QPointF(h, -h));
            back.lineTo(centre + QPointF(h, -h + inner));
            painter.drawPath(back);
        }
        break;
    }
}

} // namespace

void WindowControls::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const bool active = window()->isActiveWindow() || m_hovered >= 0;
    const bool maximised = window()->isMaximized();
    for (int i = 0; i < m_buttons.size(); ++i) {
        const QRectF circle = controlRect(i);
        // Pressed is tested before hovered, since a pressed control is normally under the pointer
        // too.
        const qreal opacity = m_pressed == i   ? m_style.pressedOpacity
                              : m_hovered == i ? m_style.hoverOpacity
                                               : m_style.fillOpacity;
        Shapes::fill(painter, circle, Shapes::Shape::circleShape(), Tint::primary().color(opacity));
        QPen pen(Tint::primary().color(active ? m_style.glyphOpacity : m_style.inactiveGlyphOpacity),
                 m_style.glyphWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        // Keeps the maximise square and the open restore path as outlines; a brush would fill
        // them.
        painter.setBrush(Qt::NoBrush);
        drawGlyph(painter, m_buttons.at(i), maximised, circle.center(), m_style.glyphSize);
    }
}
