#pragma once

#include "ui/kit/Theme.h"

#include <QTextLayout>
#include <QTextOption>
#include <QWidget>

// Text laid out in the order it is stored, left to right, with no bidirectional reordering,
// for text whose order matters more than the reading of a right-to-left script: a command
// before it runs, the log of what ran. The letters of a Hebrew or Arabic word show in their
// stored order (a right-to-left reader sees the word backwards, but "mv א ב" can no longer
// look like "mv ב א"). Plain text: nothing is read as markup; a line feed breaks the line.
namespace LogicalText {

// What is laid out for `text`: the text inside a left-to-right override, each character that
// could end it early replaced one for one. Position i of `text` is position i + 1 here.
QString laidOutText(const QString &text);
// Lays `text` out in `layout` at `width` (lines stacked from y = 0) and returns its height.
qreal layOut(QTextLayout &layout, const QString &text, const QFont &font, qreal width,
             QTextOption::WrapMode wrap = QTextOption::WrapAtWordBoundaryOrAnywhere);
// The height `text` takes at `width`.
qreal height(const QString &text, const QFont &font, qreal width,
             QTextOption::WrapMode wrap = QTextOption::WrapAtWordBoundaryOrAnywhere);
// Draws `text` at `width` from `topLeft`, in the painter's pen.
void draw(QPainter &painter, const QPointF &topLeft, const QString &text, const QFont &font, qreal width,
          QTextOption::WrapMode wrap = QTextOption::WrapAtWordBoundaryOrAnywhere);

} // namespace LogicalText

// A block of such text that wraps at any width, selectable with the mouse and with Ctrl+A;
// Ctrl+C and its menu copy exactly the stored text (all of it when nothing is selected).
class LogicalTextView : public QWidget
{
    Q_OBJECT
public:
    explicit LogicalTextView(const QString &text, const QFont &font, Tint tint = Tint::primary(), QWidget *parent = nullptr);

    QString text() const { return m_text; }
    QString selectedText() const;
    void selectAll();
    // Where the character at `position` of the text is drawn (its left edge and its line's
    // top), for a look at the order on screen.
    QPointF characterPosition(qsizetype position) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void relayout();
    qsizetype positionAt(const QPointF &point) const;
    void copy() const;

    QString m_text;
    Tint m_tint;
    QTextLayout m_layout;
    qsizetype m_anchor = 0;
    qsizetype m_cursor = 0;
};
