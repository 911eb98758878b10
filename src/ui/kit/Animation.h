#pragma once

#include <QEasingCurve>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <vector>

class AnimatedValue;

// The one animation driver of the application: a single frame timer that runs only while
// some value is animating, advancing every running AnimatedValue and Ticker.
class AnimationDriver : public QObject
{
    Q_OBJECT
public:
    static AnimationDriver &instance();

    // Milliseconds since the driver was created; the clock every animation reads.
    qint64 now() const { return m_clock.elapsed(); }

    void add(AnimatedValue *value);
    void remove(AnimatedValue *value);
    bool running() const { return m_timer.isActive(); }

private:
    AnimationDriver();
    void tick();

    QTimer m_timer;
    QElapsedTimer m_clock;
    std::vector<AnimatedValue *> m_values;
};

// A value that moves from one number to another over a duration with an easing curve,
// calling `onUpdate` on each frame and once more when it arrives (paint reads value()).
class AnimatedValue
{
public:
    using Callback = std::function<void()>;

    explicit AnimatedValue(qreal initial = 0.0) : m_from(initial), m_to(initial) {}
    ~AnimatedValue();
    Q_DISABLE_COPY_MOVE(AnimatedValue)

    // Starts from the current value (so a reversal mid-way does not jump).
    void animateTo(qreal target, int durationMs, QEasingCurve::Type easing, Callback onUpdate);
    // A repeating linear run from 0 to 1 every `periodMs`, until stop().
    void loop(int periodMs, Callback onUpdate);
    // Jumps to `value` without animating.
    void jumpTo(qreal value);
    void stop();

    qreal value() const;
    qreal target() const { return m_to; }
    bool animating() const { return m_running; }

private:
    friend class AnimationDriver;
    void step(qint64 now);

    qreal m_from;
    qreal m_to;
    qint64 m_start = 0;
    int m_duration = 0;
    bool m_running = false;
    bool m_looping = false;
    QEasingCurve m_curve;
    Callback m_onUpdate;
};
