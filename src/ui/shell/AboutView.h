/*
 * Declares the about card and the style that holds its sizes, spacings and fonts, so that its look
 * can be changed without touching the layout code.
 */
#pragma once

#include "ui/kit/Elements.h"
#include "ui/kit/Theme.h"

#include <QWidget>

struct AboutStyle
{
    // The view takes this as a fixed size. Of the 472 in width, the 380 of the description leave
    // 92 for both side paddings together.
    QSize size{472, 650};
    qreal closeSize = 26;
    int closeTop = Space::l;
    int closeTrailing = Space::lx;
    int spacing = Space::xxl;
    // In the order left, top, right, bottom.
    QMargins padding{Space::sheet, Space::s, Space::sheet, Space::xxxl};
    qreal brandSize = 84;
    TextStyle name{Type::hero, Type::bold};
    TextStyle tagline{Type::lead, Type::medium};
    int titleSpacing = Space::s;
    int pillTop = Space::xxs;
    TextStyle description{Type::body, Type::regular};
    int descriptionWidth = 380;
    // Author card
    int cardSpacing = Space::lx;
    AvatarStyle avatar{54, {Type::title2Large, Type::bold}, true, 1.0, 0.28, true, 0.3};
    TextStyle authorName{Type::title3Large, Type::semibold};
    TextStyle role{Type::label, Type::regular};
    TextStyle profession{Type::caption, Type::regular};
    qreal professionOpacity = 0.7;
    qreal sealSize = Type::title3;
    int rowSpacing = Space::sm;
    int chipSpacing = Space::m;
    TextStyle credit{Type::small, Type::semibold};
    TextStyle rights{Type::caption, Type::regular};
    qreal rightsOpacity = 0.7;
};

// The product card: logo, name, version, author, technologies and links. Its close button
// asks the presenter to dismiss the sheet.
class AboutView : public QWidget
{
    Q_OBJECT
public:
    // The style is read only during construction and not kept, so changing it later has no effect
    // on an existing view.
    explicit AboutView(QWidget *parent = nullptr, const AboutStyle &style = {});

Q_SIGNALS:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
};
