#pragma once

#include "ui/kit/Elements.h"

#include <functional>

class NimbrelButton;

// Small pieces of list sidebars: a one-line text that ends in "…" when it does not fit, the
// invitation shown by an empty list, and the footer line under a list.

// One line of text, elided at the end to the width it gets.
class ElidedLabel : public QWidget
{
    Q_OBJECT
public:
    ElidedLabel(const QString &text, const TextStyle &style, Tint tint = Tint::primary(), QWidget *parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString &text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    TextStyle m_style;
    Tint m_tint;
};

struct ListEmptyStyle
{
    qreal tileSize = 46;
    int spacing = Space::ml;
    int messageWidth = 200;
    TextStyle title{Type::title3, Type::semibold};
    TextStyle message{Type::callout, Type::regular};
    QMargins padding{Space::xl, Space::hero, Space::xl, Space::hero};
};

// An empty list's invitation: a tile, a title, a short line and a primary button.
class ListEmptyBlock : public QWidget
{
    Q_OBJECT
public:
    ListEmptyBlock(const QString &icon, const QString &title, const QString &message, const QString &actionTitle,
                   std::function<void()> action, QWidget *parent = nullptr, const ListEmptyStyle &style = {});
    NimbrelButton *actionButton() const { return m_button; }

private:
    NimbrelButton *m_button;
};

struct ListFooterStyle
{
    qreal symbolSize = Type::small;
    TextStyle text{Type::small, Type::medium};
    int spacing = Space::sm;
    QMargins padding{Space::xl, Space::ml, Space::xl, Space::l};
};

// Under a hairline: a small symbol and a line, both secondary.
class ListFooter : public QWidget
{
    Q_OBJECT
public:
    ListFooter(const QString &symbol, const QString &text, QWidget *parent = nullptr, const ListFooterStyle &style = {});
};
