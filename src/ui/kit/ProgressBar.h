#pragma once

#include "ui/kit/Theme.h"

#include <QWidget>

struct ProgressBarStyle
{
    qreal height = 5;
    qreal trackOpacity = 0.08; // primary
};

// A thin linear progress bar: a capsule track and a capsule filled up to the fraction.
class ProgressBar : public QWidget
{
    Q_OBJECT
public:
    explicit ProgressBar(Tint tint = NimbrelTheme::indigo(), QWidget *parent = nullptr,
                         const ProgressBarStyle &style = {});

    void setFraction(double fraction); // clamped to 0…1
    double fraction() const { return m_fraction; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Tint m_tint;
    ProgressBarStyle m_style;
    double m_fraction = 0.0;
};
