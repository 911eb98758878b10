/*
 * Declares a banner widget and the style that sets its measures, opacities and fonts, with
 * defaults that a caller can override one by one.
 */
#pragma once

#include "ui/kit/Elements.h"

struct MessageBarStyle
{
    qreal radius = 10;
    // These four are opacities from 0 to 1, applied to the base colour named beside them.
    qreal errorFill = 0.08;     // amber
    qreal errorBorder = 0.14;   // amber
    qreal infoFill = 0.04;      // primary
    qreal infoBorder = 0.06;    // primary
    qreal borderWidth = 0.8;
    // QMargins takes left, top, right, bottom.
    QMargins padding{Space::l, Space::ml, Space::l, Space::ml};
    int spacing = Space::m;
    qreal symbolSize = Type::body;
    TextStyle text{Type::body, Type::regular};
};

// A banner over the content: a failed search, or a piece of information.
class MessageBar : public QWidget
{
    Q_OBJECT
public:
    explicit MessageBar(const QString &text = {}, bool isError = true, QWidget *parent = nullptr,
                        const MessageBarStyle &style = {});
    void setText(const QString &text);
    QString text() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_isError;
    MessageBarStyle m_style;
    TextLabel *m_label;
};
