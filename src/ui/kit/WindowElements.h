#pragma once

#include "ui/kit/Animation.h"
#include "ui/kit/Theme.h"

#include <QAbstractButton>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <functional>

// Helpers that reach the hosting window: a drag area, a deferred configurator, a placement
// check, and the round window controls of the client-side title bar.

// A transparent area from which the user drags the window (the system move of the window
// manager); a double click toggles maximised. Children that do not take the mouse (labels,
// spacing) pass their presses on to it.
class WindowDragHandle : public QWidget
{
    Q_OBJECT
public:
    explicit WindowDragHandle(QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    // The window manager's move starts once the pointer has gone the drag distance, not at the
    // press: once it has the pointer, the second click of a double click is the manager's, and
    // the window would never hear it (openbox, xfwm).
    enum class Drag { None, Pressed, System, Manual };
    Drag m_drag = Drag::None;
    QPoint m_pressAt;     // global
    QPoint m_pressOffset; // from the window's corner, for the fallback move
};

// An invisible widget that calls `configure` with its window on the next turn of the event
// loop after it joins a window, and again after each later reparenting or showing.
class WindowConfigurator : public QWidget
{
    Q_OBJECT
public:
    explicit WindowConfigurator(std::function<void(QWidget *window)> configure, QWidget *parent = nullptr);

protected:
    bool event(QEvent *event) override;

private:
    void schedule();
    std::function<void(QWidget *)> m_configure;
    bool m_scheduled = false;
};

namespace WindowPlacement {

// True when `frame` touches none of the visible screen areas.
bool isLost(const QRect &frame, const QList<QRect> &visibleAreas);
// Centres a window lying on no visible screen on the primary screen; leaves any other alone.
void ensureVisible(QWidget *window);

} // namespace WindowPlacement

struct WindowControlsStyle
{
    qreal diameter = 24;
    int spacing = Space::m;
    qreal fillOpacity = 0.07;    // primary, at rest
    qreal hoverOpacity = 0.12;   // primary, under the pointer
    qreal pressedOpacity = 0.18; // primary, while pressed
    qreal glyphOpacity = 0.78;   // primary; the window's own state dims it below
    qreal inactiveGlyphOpacity = 0.45;
    qreal glyphSize = 9;         // the glyph's square, px
    qreal glyphWidth = 1.3;      // pen width of the glyph lines
};

// One side's window controls of the client-side title bar: flat round buttons with a line
// symbol each, in the order the desktop lays them out (WindowButtonLayout).
class WindowControls : public QWidget
{
    Q_OBJECT
public:
    explicit WindowControls(QWidget *parent = nullptr, const WindowControlsStyle &style = {});
    void setButtons(const QList<WindowButton> &buttons);
    const QList<WindowButton> &buttons() const { return m_buttons; }
    QSize sizeHint() const override;
    // The centre of a control, in this widget's coordinates; for tests and accessibility.
    QPoint centreOf(WindowButton button) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    int controlAt(const QPoint &point) const;
    QRectF controlRect(int index) const;
    void trigger(WindowButton button);

    WindowControlsStyle m_style;
    QList<WindowButton> m_buttons;
    int m_hovered = -1;
    int m_pressed = -1;
};
