/*
 * Lays out a page as a sidebar column and a detail area, then swaps the contents of each on
 * request. The constructor builds the fixed parts once; later setRows empties and refills the list
 * layout, and setDetail changes the widget on the right. Both retire old widgets through discard.
 */
#include "ui/kit/ListDetailSplit.h"

#include "ui/kit/Buttons.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/ListElements.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace {

void discard(QWidget *widget)
{
    if (!widget)
        return;
    // Deletion waits for the event loop, so without hiding first the old widget would still show
    // beside its replacement.
    widget->hide();
    widget->deleteLater();
}

} // namespace

ListDetailSplit::ListDetailSplit(const Content &content, QWidget *parent, const ListDetailStyle &style)
    : QWidget(parent)
{
    auto *split = new QHBoxLayout(this);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);

    auto *sidebar = new NimbrelSidebar;
    m_add = NimbrelButton::iconButton(QStringLiteral("plus"), style.addSize, content.addToolTip);
    m_header = new SidebarHeader(content.title, QString(), m_add);
    sidebar->contentLayout()->addWidget(m_header);
    QScrollArea *scroll = makeScrollArea();
    auto *listArea = new QWidget;
    m_listLayout = new QVBoxLayout(listArea);
    m_listLayout->setContentsMargins(style.listPadding, style.listPadding, style.listPadding, style.listPadding);
    m_listLayout->setSpacing(style.listSpacing);
    setScrollContent(scroll, listArea);
    sidebar->contentLayout()->addWidget(scroll, 1);
    sidebar->contentLayout()->addWidget(new ListFooter(content.footerSymbol, content.footerText));
    split->addWidget(sidebar);

    auto *detailArea = new QWidget;
    m_detailLayout = new QVBoxLayout(detailArea);
    m_detailLayout->setContentsMargins(0, 0, 0, 0);
    split->addWidget(detailArea, 1);
}

void ListDetailSplit::setSubtitle(const QString &subtitle)
{
    m_header->setSubtitle(subtitle);
}

void ListDetailSplit::setRows(const QList<SelectableRow *> &rows, ListEmptyBlock *empty)
{
    // Each old row is scheduled for deletion, so `rows` must not contain one of them.
    for (SelectableRow *row : std::exchange(m_rows, rows))
        discard(row);
    discard(m_emptyList);
    // Frees the layout items, the trailing stretch included; the widgets they held are left to
    // discard.
    while (QLayoutItem *item = m_listLayout->takeAt(0))
        delete item;

    // Ownership of `empty` passes here either way: shown when there are no rows, deleted at once
    // otherwise.
    m_emptyList = rows.isEmpty() ? empty : nullptr;
    if (m_emptyList)
        m_listLayout->addWidget(m_emptyList);
    else
        delete empty;
    for (SelectableRow *row : rows)
        m_listLayout->addWidget(row);
    m_listLayout->addStretch(1);
}

void ListDetailSplit::setDetail(QWidget *detail)
{
    discard(m_detail);
    m_detail = detail;
    m_detailLayout->addWidget(detail);
}
