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
// check, and the three round window controls of the client-side title bar.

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
    // Where a press began, for the fallback move when the platform has no system move.
    QPoint m_pressOffset;
    bool m_manualMove = false;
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
    qreal diameter = 12;
    int spacing = Space::m;
    int leading = Space::xxxl;
    QColor close{0xFF, 0x5F, 0x57};
    QColor minimise{0xFE, 0xBC, 0x2E};
    QColor maximise{0x28, 0xC8, 0x40};
    qreal inactiveOpacity = 0.16;  // primary, when the window is not active
    qreal borderOpacity = 0.12;    // black rim
    qreal glyphOpacity = 0.55;     // black glyphs shown while hovering the group
    qreal glyphSize = 8.5;
    qreal rimWidth = 0.5;
    int hitSlop = 2;         // px around each circle that still counts as a hit
    int pressedDarker = 115; // QColor::darker factor while pressed
};

// Close, minimise and maximise, round and coloured, in the leading corner of the top bar.
class WindowControls : public QWidget
{
    Q_OBJECT
public:
    explicit WindowControls(QWidget *parent = nullptr, const WindowControlsStyle &style = {});
    QSize sizeHint() const override;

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

    WindowControlsStyle m_style;
    bool m_hovered = false;
    int m_pressed = -1;
};
