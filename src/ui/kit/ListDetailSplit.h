#pragma once

#include "ui/kit/Theme.h"

#include <QPointer>
#include <QWidget>

class ListEmptyBlock;
class NimbrelButton;
class QVBoxLayout;
class SelectableRow;
class SidebarHeader;

struct ListDetailStyle
{
    qreal addSize = 28;
    int listSpacing = Space::s;
    int listPadding = Space::m;
};

// A space made of a list and the selected item's detail: a sidebar with a header (title,
// count, add button), the rows or an empty block, and a footer; the detail beside it. Rows
// and detail are replaced whole. The old ones go once control is back to the event loop,
// since a row's own click may rebuild the list.
class ListDetailSplit : public QWidget
{
    Q_OBJECT
public:
    struct Content
    {
        QString title;
        QString addToolTip;
        QString footerSymbol;
        QString footerText;
    };

    explicit ListDetailSplit(const Content &content, QWidget *parent = nullptr, const ListDetailStyle &style = {});

    NimbrelButton *addButton() const { return m_add; }
    void setSubtitle(const QString &subtitle);

    // Takes the rows, in order; `empty` (may be null) stands in for them when there are none.
    void setRows(const QList<SelectableRow *> &rows, ListEmptyBlock *empty);
    QList<SelectableRow *> rows() const { return m_rows; }
    ListEmptyBlock *emptyList() const { return m_emptyList; }

    void setDetail(QWidget *detail);
    QWidget *detailWidget() const { return m_detail; }

private:
    SidebarHeader *m_header;
    NimbrelButton *m_add;
    QVBoxLayout *m_listLayout;
    QList<SelectableRow *> m_rows;
    ListEmptyBlock *m_emptyList = nullptr;
    QVBoxLayout *m_detailLayout;
    QPointer<QWidget> m_detail;
};
