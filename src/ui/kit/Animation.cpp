/*
 * Runs animations from a single frame timer shared by the running values. Starting a value records
 * its start time and registers it with the driver; each tick then calls step(), which ends a
 * finished run and calls the callback. Positions are not stored per frame: value() works them out
 * from the driver's clock, so a late frame changes smoothness but not timing. The timer starts
 * with the first registered value and stops in the tick that finds none left.
 */
#include "ui/kit/Animation.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr int frameInterval = 16; // ms, about 60 frames a second
}

AnimationDriver &AnimationDriver::instance()
{
    static AnimationDriver driver;
    return driver;
}

AnimationDriver::AnimationDriver()
{
    // Started here because elapsed() on an unstarted QElapsedTimer is undefined, and now() is read
    // before a value is added.
    m_clock.start();
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(frameInterval);
    connect(&m_timer, &QTimer::timeout, this, &AnimationDriver::tick);
}

void AnimationDriver::add(AnimatedValue *value)
{
    // A restarted value may still be registered; one entry keeps it to one step per frame.
    if (std::find(m_values.begin(), m_values.end(), value) == m_values.end())
        m_values.push_back(value);
    if (!m_timer.isActive())
        m_timer.start();
}

void AnimationDriver::remove(AnimatedValue *value)
{
    // The slot is nulled, not erased; tick() sweeps the nulls out and decides whether the timer
    // can stop.
    std::replace(m_values.begin(), m_values.end(), value, static_cast<AnimatedValue *>(nullptr));
}

void AnimationDriver::tick()
{
    const qint64 time = now();
    // Callbacks may start or stop animations: iterate over a snapshot and skip removed ones.
    const std::vector<AnimatedValue *> current = m_values;
    for (AnimatedValue *value : current) {
        // The pointer is looked up before it is used: a value destroyed by an earlier callback in
        // this tick still sits in the snapshot, but its slot in m_values is already null.
        if (std::find(m_values.begin(), m_values.end(), value) == m_values.end() || !value)
            continue;
        value->step(time);
    }
    m_values.erase(std::remove(m_values.begin(), m_values.end(), nullptr), m_values.end());
    if (m_values.empty())
        m_timer.stop();
}

AnimatedValue::~AnimatedValue()
{
    if (m_running)
        AnimationDriver::instance().remove(this);
}

void AnimatedValue::animateTo(qreal target, int durationMs, QEasingCurve::Type easing, Callback onUpdate)
{
    // A zero or negative duration lands at once and reports synchronously. It also keeps value()
    // from dividing by zero.
    if (durationMs <= 0) {
        m_onUpdate = std::move(onUpdate);
        jumpTo(target);
        if (m_onUpdate)
            m_onUpdate();
        return;
    }
    // Must come before the fields below change, since value() is computed from them.
    m_from = value();
    m_to = target;
    m_start = AnimationDriver::instance().now();
    m_duration = durationMs;
    m_curve = QEasingCurve(easing);
    m_looping = false;
    m_onUpdate = std::move(onUpdate);
    m_running = true;
    AnimationDriver::instance().add(this);
}

void AnimatedValue::loop(int periodMs, Callback onUpdate)
{
    m_from = 0.0;
    m_to = 1.0;
    m_start = AnimationDriver::instance().now();
    m_duration = std::max(1, periodMs);
    m_curve = QEasingCurve(QEasingCurve::Linear);
    m_looping = true;
    m_onUpdate = std::move(onUpdate);
    m_running = true;
    AnimationDriver::instance().add(this);
}

// Both ends get the same number after stop(), so value() returns it at rest. No callback runs.
void AnimatedValue::jumpTo(qreal value)
{
    stop();
    m_from = m_to = value;
}

void AnimatedValue::stop()
{
    if (m_running)
        AnimationDriver::instance().remove(this);
    m_from = value();
    m_running = false;
    m_looping = false;
}

qreal AnimatedValue::value() const
{
    if (!m_running)
        return m_to;
    const qint64 elapsed = AnimationDriver::instance().now() - m_start;
    // With a 1000 ms duration, 2250 ms elapsed gives 2.25: a loop keeps the fraction 0.25, while a
    // single run is clamped to 1.
    qreal progress = qreal(elapsed) / qreal(m_duration);
    if (m_looping)
        progress -= std::floor(progress);
    else
        progress = std::clamp(progress, 0.0, 1.0);
    return m_from + (m_to - m_from) * m_curve.valueForProgress(progress);
}

void AnimatedValue::step(qint64 now)
{
    // The run is closed before the callback, so the callback sees value() exactly at the target
    // and may call animateTo() again.
    if (!m_looping && now - m_start >= m_duration) {
        m_running = false;
        m_from = m_to;
        AnimationDriver::instance().remove(this);
    }
    // The callable is copied because a restart from inside it replaces m_onUpdate while it is
    // still running.
    if (m_onUpdate) {
        // The callback may destroy or restart this value; nothing is touched after it.
        const Callback callback = m_onUpdate;
        callback();
    }
}
