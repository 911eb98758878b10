#pragma once

#include <QWidget>

struct StoreGridStyle
{
    int minColumn = 268;
    int maxColumn = 360;
    int spacing = 14;
};

// Adaptive columns: as many as fit at their least width, each stretched up to its greatest;
// rows as tall as their tallest card. The cards are the widget's children, in order.
class StoreGrid : public QWidget
{
    Q_OBJECT
public:
    explicit StoreGrid(QWidget *parent = nullptr, const StoreGridStyle &style = {});

    void setCards(const QList<QWidget *> &cards); // deletes the previous ones
    const QList<QWidget *> &cards() const { return m_cards; }
    int columns(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    int place(int width, bool apply) const; // the height used

    StoreGridStyle m_style;
    QList<QWidget *> m_cards;
};
