#pragma once

#include "catalogue/RemoteModel.h"
#include "core/AppContext.h"
#include "ui/kit/Elements.h"

#include <QPointer>

class EmptyStateView;
class MessageBar;
class NimbrelButton;
class NimbrelSwitch;
class NimbrelSearchField;
class QScrollArea;
class QStackedWidget;
#include "ui/store/StoreDetailSheet.h"
class StoreGrid;
class StoreState;

struct StoreViewStyle
{
    QMargins searchMargins{Space::page, 0, Space::page, Space::l};
    QMargins contentMargins{Space::page, Space::xs, Space::page, Space::page};
    int sectionSpacing = Space::lx;
    TextStyle note{Type::label, Type::regular};
    TextStyle loading{Type::body, Type::medium};
    TextStyle filter{Type::label, Type::medium};
};

// The store space: a curated selection of GGUF repositories and a search of the Hub, as
// cards that install their recommended file in one click, with a detail sheet for the
// other files.
class StoreView : public QWidget
{
    Q_OBJECT
public:
    explicit StoreView(const AppContext &context, QWidget *parent = nullptr, const StoreViewStyle &style = {});

    StoreState *state() const { return m_state; }
    NimbrelSearchField *searchField() const { return m_search; }
    StoreGrid *grid() const { return m_grid; }
    MessageBar *messageBar() const { return m_message; }
    EmptyStateView *emptyState() const { return m_empty; }
    // "Seulement ce qui tient" and "Afficher plus".
    NimbrelSwitch *fitFilter() const { return m_fitFilter; }
    NimbrelButton *showMoreButton() const { return m_showMore; }
    QScrollArea *scrollArea() const { return m_scroll; }
    // The sheet of the card last clicked while it is open.
    StoreDetailSheet *detailSheet() const { return m_sheet; }
    QString loadingText() const;
    QString resultsTitle() const;
    QString countText() const;
    enum class Page { Loading, Grid, Empty };
    Page page() const;

    void openDetail(const RemoteModel &model);

Q_SIGNALS:
    // Asks the window to present `content` as a sheet; the sheet asks to be closed through
    // its own closeRequested().
    void sheetRequested(QWidget *content);

private:
    void refresh();
    void rebuildCards();

    AppContext m_context;
    StoreViewStyle m_style;
    StoreState *m_state;
    NimbrelPill *m_count;
    NimbrelSearchField *m_search;
    ProgressSpinner *m_spinner;
    MessageBar *m_message;
    QStackedWidget *m_pages;
    TextLabel *m_loading;
    SectionLabel *m_title;
    StoreGrid *m_grid;
    QPointer<EmptyStateView> m_empty;
    QWidget *m_emptyPage;
    NimbrelSwitch *m_fitFilter;
    NimbrelButton *m_showMore;
    QScrollArea *m_scroll;
    QStringList m_cardIds;
    QList<RemoteModel> m_followed; // installations seen under way, shown first in the selection
    QPointer<StoreDetailSheet> m_sheet;
};
