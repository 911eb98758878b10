/*
 * Lays the cards out in rows of equal columns. One routine, place, both measures and moves them,
 * so the height reported to the parent layout agrees with the positions the cards get. It runs
 * again on new cards, on a resize and when a card asks for a new layout.
 */
#include "ui/store/StoreGrid.h"

#include <QEvent>

#include <algorithm>

StoreGrid::StoreGrid(QWidget *parent, const StoreGridStyle &style)
    : QWidget(parent)
    , m_style(style)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void StoreGrid::setCards(const QList<QWidget *> &cards)
{
    // The old cards are deleted at once, so the new list must not contain any of them.
    qDeleteAll(m_cards);
    m_cards = cards;
    for (QWidget *card : cards) {
        card->setParent(this);
        // A child added to a parent that is already visible stays hidden until it is shown.
        card->show();
    }
    place(width(), true);
    updateGeometry();
}

int StoreGrid::columns(int width) const
{
    // One spacing is added because n columns have n - 1 gaps. At the default style, a width of 850
    // gives 864 / 282 = 3 columns; a width of 100 gives 0, raised to 1.
    return qMax(1, (width + m_style.spacing) / (m_style.minColumn + m_style.spacing));
}

// ┌ card ┐ spacing ┌ card ┐ spacing ┌ card ┐   (columns between minColumn and maxColumn,
// spacing                                       left-aligned when they reach maxColumn)
// ┌ card ┐ spacing ┌ card ┐
int StoreGrid::place(int width, bool apply) const
{
    if (m_cards.isEmpty())
        return 0;
    const int count = columns(width);
    // With three columns in 850, (850 - 28) / 3 = 274. A width of 500 holds one column, cut from
    // 500 to 360.
    const int column = qBound(1, (width - m_style.spacing * (count - 1)) / count, m_style.maxColumn);
    int y = 0;
    for (int first = 0; first < m_cards.size(); first += count) {
        int rowHeight = 0;
        for (int i = first; i < qMin(first + count, int(m_cards.size())); ++i) {
            QWidget *card = m_cards[i];
            const int h = card->hasHeightForWidth() ? card->heightForWidth(column) : card->sizeHint().height();
            rowHeight = std::max({rowHeight, h, card->minimumSizeHint().height()});
        }
        if (apply) {
            for (int i = first; i < qMin(first + count, int(m_cards.size())); ++i)
                m_cards[i]->setGeometry((i - first) * (column + m_style.spacing), y, column, rowHeight);
        }
        y += rowHeight + m_style.spacing;
    }
    // Takes back the spacing added after the last row.
    return y - m_style.spacing;
}

int StoreGrid::heightForWidth(int width) const
{
    return place(width, false);
}

QSize StoreGrid::sizeHint() const
{
    return {m_style.minColumn, place(qMax(width(), m_style.minColumn), false)};
}

QSize StoreGrid::minimumSizeHint() const
{
    return {m_style.minColumn, 0};
}

void StoreGrid::resizeEvent(QResizeEvent *)
{
    place(width(), true);
}

bool StoreGrid::event(QEvent *event)
{
    // A card whose content changed (progress, an error) may need another height.
    if (event->type() == QEvent::LayoutRequest) {
        // The grid's own width has not changed, so no resize event would place the cards again.
        place(width(), true);
        updateGeometry();
    }
    return QWidget::event(event);
}
