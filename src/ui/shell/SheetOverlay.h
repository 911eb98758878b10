#pragma once

#include "ui/kit/Animation.h"
#include "ui/kit/Theme.h"

#include <QPointer>
#include <QWidget>

struct SheetStyle
{
    qreal radius = 12;
    qreal lightDim = 0.22;   // black over the window
    qreal darkDim = 0.45;
    int topInset = 12;       // least distance from the window's top edge
    int maxTopInset = 72;    // a tall window keeps the sheet near its top
    int slide = 14;          // the card drops in from this far above
    int duration = Motion::sheet;
    qreal lightShadow = 0.22;
    qreal darkShadow = 0.5;
    qreal shadowRadius = 40;
    QPointF shadowOffset{0, 16};
    qreal borderWidth = 1.0;
    qreal lightBorder = 0.08; // primary, hairline around the card
    qreal darkBorder = 0.14;
};

// Sheets inside the main window: a dimmed backdrop that takes every click, and the sheet
// card centred near the top at its content's fixed size. Escape or a click on the backdrop
// asks for dismissal; the owner decides. Showing and hiding animate.
class SheetOverlay : public QWidget
{
    Q_OBJECT
public:
    explicit SheetOverlay(QWidget *parent, const SheetStyle &style = {});
    // A layer over the whole window of `owner`, so that a tall sheet has room; deleted with `owner`.
    static SheetOverlay *overWindowOf(QWidget *owner);

    // Takes ownership of `content` and shows it at its size, made shorter (never below its
    // minimum height) when the window has less room; replaces any current sheet.
    void open(QWidget *content);
    // Animates the current sheet out and deletes it.
    void close();
    bool isOpen() const { return m_open; }
    // The card of the open sheet, or null.
    QWidget *card() const { return m_open ? m_card.data() : nullptr; }
    QWidget *content() const { return m_open ? m_content.data() : nullptr; }

Q_SIGNALS:
    void dismissRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void layoutCard();
    QRect cardRect() const;
    void onProgress();

    SheetStyle m_style;
    QPointer<QWidget> m_card;
    QPointer<QWidget> m_content;
    QPointer<QWidget> m_previousFocus;
    AnimatedValue m_progress;
    bool m_open = false;
};
