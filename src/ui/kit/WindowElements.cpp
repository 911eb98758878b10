#include "ui/kit/WindowElements.h"

#include "ui/kit/Painting.h"
#include "ui/kit/Symbols.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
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
    QWindow *handle = window()->windowHandle();
    m_manualMove = !(handle && handle->startSystemMove());
    m_pressOffset = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
    event->accept();
}

void WindowDragHandle::mouseMoveEvent(QMouseEvent *event)
{
    if (m_manualMove && (event->buttons() & Qt::LeftButton) && !window()->isMaximized())
        window()->move(event->globalPosition().toPoint() - m_pressOffset);
    event->accept();
}

void WindowDragHandle::mouseReleaseEvent(QMouseEvent *event)
{
    m_manualMove = false;
    event->accept();
}

void WindowDragHandle::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseDoubleClickEvent(event);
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
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)
        schedule();
    return QWidget::event(event);
}

void WindowConfigurator::schedule()
{
    if (m_scheduled)
        return;
    m_scheduled = true;
    QTimer::singleShot(0, this, [this] {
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
//   ┌ leading ┬ ● ┬ spacing ┬ ● ┬ spacing ┬ ● ┐   close, minimise, maximise

WindowControls::WindowControls(QWidget *parent, const WindowControlsStyle &style)
    : QWidget(parent)
    , m_style(style)
{
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
    setAccessibleName(QStringLiteral("Fermer, réduire, agrandir"));
}

QSize WindowControls::sizeHint() const
{
    const qreal width = m_style.leading + 3 * m_style.diameter + 2 * m_style.spacing + m_style.spacing;
    return QSize(int(std::ceil(width)), int(std::ceil(m_style.diameter + 2 * m_style.spacing)));
}

QRectF WindowControls::controlRect(int index) const
{
    const qreal x = m_style.leading + index * (m_style.diameter + m_style.spacing);
    return QRectF(x, (height() - m_style.diameter) / 2.0, m_style.diameter, m_style.diameter);
}

int WindowControls::controlAt(const QPoint &point) const
{
    for (int i = 0; i < 3; ++i) {
        const int slop = m_style.hitSlop;
        if (controlRect(i).adjusted(-slop, -slop, slop, slop).contains(point))
            return i;
    }
    return -1;
}

void WindowControls::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange || event->type() == QEvent::ParentChange) {
        if (window() != this)
            window()->installEventFilter(this);
        update();
    }
}

bool WindowControls::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window() && event->type() == QEvent::WindowStateChange)
        update();
    return QWidget::eventFilter(watched, event);
}

void WindowControls::mouseMoveEvent(QMouseEvent *event)
{
    const bool hovered = controlAt(event->position().toPoint()) >= 0;
    if (hovered != m_hovered) {
        m_hovered = hovered;
        update();
    }
    event->accept();
}

void WindowControls::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_hovered = false;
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
    if (pressed < 0 || released != pressed)
        return;
    QWidget *top = window();
    switch (pressed) {
    case 0:
        top->close();
        break;
    case 1:
        top->showMinimized();
        break;
    case 2:
        top->isMaximized() ? top->showNormal() : top->showMaximized();
        break;
    default:
        break;
    }
}

void WindowControls::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const bool active = window()->isActiveWindow() || m_hovered;
    const QColor colours[3] = {m_style.close, m_style.minimise, m_style.maximise};
    const char16_t *glyphs[3] = {u"xmark", u"minus", window()->isMaximized() ? u"minus" : u"plus"};
    for (int i = 0; i < 3; ++i) {
        const QRectF dot = controlRect(i);
        const QColor fill = active ? colours[i] : Tint::primary().color(m_style.inactiveOpacity);
        Shapes::fill(painter, dot, Shapes::Shape::circleShape(),
                     m_pressed == i ? fill.darker(m_style.pressedDarker) : fill);
        Shapes::strokeInside(painter, dot, Shapes::Shape::circleShape(), m_style.rimWidth,
                             withAlpha(Qt::black, active ? m_style.borderOpacity : 0.0));
        if (m_hovered)
            Symbols::draw(painter, dot, glyphs[i], withAlpha(Qt::black, m_style.glyphOpacity), m_style.glyphSize);
    }
}
