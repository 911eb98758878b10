#pragma once

#include "ui/kit/Animation.h"
#include "ui/kit/Painting.h"
#include "ui/kit/Theme.h"

#include <QAbstractButton>

class ShadowCaster;

// The three button styles. A style decorates the button's own label (text, or symbol and
// text); pressing scales it about its centre and deepens its fill, both eased out over
// 0.12 s; a disabled button is drawn translucent.
struct ButtonStyle
{
    enum class Kind { Primary, Secondary, Icon };

    Kind kind = Kind::Primary;
    TextStyle label{Type::body, Type::semibold};
    qreal symbolSize = Type::body;
    int symbolSpacing = Space::sm;
    int paddingH = 15;
    int paddingV = Space::m;
    qreal size = 30;                 // Icon: the circle's diameter
    Shapes::Shape shape = Shapes::Shape::rounded(10);
    Tint tint = Tint::primary();     // label colour (Secondary, Icon) and fill base
    bool brandFill = false;          // Primary: the brand gradient
    qreal fillRest = 0.055;
    qreal fillHover = 0.08;
    qreal fillPressed = 0.11;
    qreal hoverLift = 0.08;          // Primary: white veil while hovered
    qreal borderWidth = 0.8;
    QColor borderColour;             // fixed colour, or primary at borderOpacity when invalid
    qreal borderOpacity = 0.08;
    bool shadow = false;
    qreal shadowRest = 0.30;
    qreal shadowPressed = 0.10;
    qreal shadowRadius = 9;
    QPointF shadowOffset{0, 4};
    qreal disabledOpacity = 0.45;
    qreal pressedScale = 0.98;
    int duration = Motion::press;

    static ButtonStyle primary();
    static ButtonStyle secondary(Tint tint = Tint::primary());
    static ButtonStyle icon(qreal size = 30, Tint tint = Tint::primary());
};

class NimbrelButton : public QAbstractButton
{
    Q_OBJECT
public:
    NimbrelButton(const QString &text, const QString &symbol, const ButtonStyle &style, QWidget *parent = nullptr);
    // An icon button: the symbol alone in a circle.
    static NimbrelButton *iconButton(const QString &symbol, qreal size = 30, const QString &toolTip = {},
                                     QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    const ButtonStyle &buttonStyle() const { return m_style; }
    // Changes colours and fills (a toggled state); the kind and the size stay.
    void setButtonStyle(const ButtonStyle &style);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Hover and press are state flags with one hook that starts the animations.
    void onStateChanged();

    QString m_symbol;
    ButtonStyle m_style;
    bool m_hovered = false;
    AnimatedValue m_press;
    AnimatedValue m_hover;
    ShadowCaster *m_shadow = nullptr;
};
