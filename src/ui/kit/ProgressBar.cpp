/*
 * Paints a thin bar in two layers, a faint full-length track and a tinted part on top.
 * setFraction() only stores the value and schedules a repaint; paintEvent() later turns it into a
 * width.
 */
#include "ui/kit/ProgressBar.h"

#include "ui/kit/Painting.h"

#include <QPainter>
#include <QtMath>

ProgressBar::ProgressBar(Tint tint, QWidget *parent, const ProgressBarStyle &style)
    : QWidget(parent)
    , m_tint(tint)
    , m_style(style)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(qCeil(style.height));
}

void ProgressBar::setFraction(double fraction)
{
    fraction = qBound(0.0, fraction, 1.0);
    // qFuzzyCompare() is relative and unsuited to values near zero, hence the shift by 1 on both
    // sides.
    if (qFuzzyCompare(fraction + 1.0, m_fraction + 1.0))
        return;
    m_fraction = fraction;
    update();
}

QSize ProgressBar::sizeHint() const
{
    return {160, qCeil(m_style.height)};
}

void ProgressBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const QRectF track(0, (height() - m_style.height) / 2, width(), m_style.height);
    Shapes::fill(painter, track, Shapes::Shape::capsuleShape(), withAlpha(Theme::palette().primary, m_style.trackOpacity));
    // Without this return, the minimum width below would show a dot at zero.
    if (m_fraction <= 0.0)
        return;
    // Never narrower than its own round ends.
    QRectF done = track;
    // On a track 160 by 5, a fraction of 0.01 gives 1.6, raised to 5.
    done.setWidth(qMax(track.height(), track.width() * m_fraction));
    Shapes::fill(painter, done, Shapes::Shape::capsuleShape(), m_tint.color());
}
