/*
 * Lays out the store screen once, then keeps it in step with a StoreState that holds the data and
 * does the fetching. The search field, the filter switch and the "Afficher plus" button write to
 * the state, whose changed() signal runs refresh(), which copies the state's values back into the
 * widgets and picks the loading, grid or empty page. Cards are made again only when the list of
 * repository ids differs, so most changes leave them in place. A card's click opens a detail
 * sheet, which is handed to the window through a signal.
 */
#include "ui/store/StoreView.h"

#include "ui/kit/Buttons.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/store/MessageBar.h"
#include "ui/store/StoreCard.h"
#include "ui/store/StoreDetailSheet.h"
#include "ui/store/StoreFit.h"
#include "ui/store/StoreGrid.h"
#include "ui/store/StoreState.h"

#include <QLineEdit>
#include <QScrollArea>
#include <QStackedWidget>

// ┌ PageHeader: bag · Boutique · subtitle ─────── [Hugging Face] [n modèles] ┐
// │ [🔍 search field ……………………………… (x)] spinner   (o) Seulement ce qui tient │
// │ [⚠ message bar]                                                           │
// │ content: loading | scrolling (title · note / grid / [Afficher plus] /     │
// │          privacy) | empty                                                 │
// └───────────────────────────────────────────────────────────────────────────┘
StoreView::StoreView(const AppContext &context, QWidget *parent, const StoreViewStyle &style)
    : QWidget(parent)
    , m_context(context)
    , m_style(style)
    , m_state(new StoreState(this))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *pills = new QWidget;
    auto *pillRow = new QHBoxLayout(pills);
    pillRow->setContentsMargins(0, 0, 0, 0);
    pillRow->setSpacing(Space::sm);
    pillRow->addWidget(new NimbrelPill(QStringLiteral("Hugging Face"), QStringLiteral("network"), NimbrelTheme::blue()));
    m_count = new NimbrelPill(QString(), QString(), Tint::secondary());
    pillRow->addWidget(m_count);
    column->addWidget(new PageHeader(QStringLiteral("bag"), QStringLiteral("Boutique"),
                                     QStringLiteral("Des modèles ouverts, téléchargés une fois, exécutés pour toujours hors ligne."),
                                     NimbrelTheme::blue(), pills));

    auto *searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(style.searchMargins);
    searchRow->setSpacing(Space::m);
    m_search = new NimbrelSearchField(QStringLiteral("Rechercher un modèle GGUF (ex : qwen, phi, llama)…"), true);
    m_search->clearButton()->setToolTip(QStringLiteral("Effacer la recherche"));
    searchRow->addWidget(m_search, 1);
    m_spinner = new ProgressSpinner(NimbrelTheme::blue());
    searchRow->addWidget(m_spinner);
    searchRow->addSpacing(Space::m);
    m_fitFilter = new NimbrelSwitch;
    m_fitFilter->setToolTip(QStringLiteral("Masquer les modèles trop grands pour cet ordinateur"));
    searchRow->addWidget(m_fitFilter);
    searchRow->addWidget(new TextLabel(QStringLiteral("Seulement ce qui tient"), style.filter, Tint::secondary()));
    column->addLayout(searchRow);

    m_message = new MessageBar;
    auto *messageRow = new QHBoxLayout;
    messageRow->setContentsMargins(style.searchMargins);
    messageRow->addWidget(m_message);
    column->addLayout(messageRow);

    // The order in which the pages are added is their index: 0 loading, 1 grid, 2 empty. refresh()
    // switches by these numbers and page() casts the index to Page, so the three must change
    // together.
    m_pages = new QStackedWidget;
    column->addWidget(m_pages, 1);

    auto *loadingPage = new QWidget;
    auto *loading = new QVBoxLayout(loadingPage);
    loading->addStretch(1);
    loading->addWidget(new ProgressSpinner(Tint::secondary()), 0, Qt::AlignHCenter);
    m_loading = new TextLabel(QString(), style.loading, Tint::secondary());
    loading->addWidget(m_loading, 0, Qt::AlignHCenter);
    loading->addStretch(1);
    m_pages->addWidget(loadingPage);

    QScrollArea *scroll = makeScrollArea();
    m_scroll = scroll;
    auto *content = new QWidget;
    auto *contentColumn = new QVBoxLayout(content);
    contentColumn->setContentsMargins(style.contentMargins);
    contentColumn->setSpacing(style.sectionSpacing);
    auto *titleRow = new QHBoxLayout;
    m_title = new SectionLabel(QString());
    titleRow->addWidget(m_title);
    titleRow->addStretch(1);
    titleRow->addWidget(new TextLabel(QStringLiteral("Les fichiers sont téléchargés depuis Hugging Face, puis exécutés localement."),
                                      style.note, Tint::secondary()));
    contentColumn->addLayout(titleRow);
    m_grid = new StoreGrid;
    contentColumn->addWidget(m_grid);
    m_showMore = new NimbrelButton(QStringLiteral("Afficher plus"), QStringLiteral("chevron.down"), ButtonStyle::secondary());
    contentColumn->addWidget(m_showMore, 0, Qt::AlignHCenter);
    auto *privacy = new QHBoxLayout;
    privacy->setSpacing(Space::sm);
    privacy->addWidget(new SymbolView(QStringLiteral("lock.shield"), style.note.size, Tint::secondary()));
    privacy->addWidget(new TextLabel(QStringLiteral("Les modèles restent sur votre ordinateur après le téléchargement."),
                                     style.note, Tint::secondary()));
    privacy->addStretch(1);
    contentColumn->addLayout(privacy);
    contentColumn->addStretch(1);
    setScrollContent(scroll, content);
    m_pages->addWidget(scroll);

    // This page starts with a layout and nothing in it. The constructor argument installs the
    // layout on the page, and refresh() finds it again through layout() when it adds an
    // EmptyStateView.
    m_emptyPage = new QWidget;
    new QVBoxLayout(m_emptyPage);
    m_pages->addWidget(m_emptyPage);

    connect(m_search, &NimbrelSearchField::textChanged, m_state, &StoreState::setQuery);
    connect(m_fitFilter, &QAbstractButton::toggled, m_state, &StoreState::setOnlyFitting);
    connect(m_showMore, &QAbstractButton::clicked, m_state, &StoreState::showMore);
    m_state->fit()->followEngine(context.engine);
    connect(m_state, &StoreState::changed, this, &StoreView::refresh);
    // Installations change without the StoreState changing, so they need their own path to the
    // cards. Outside the grid page nothing is done here: refresh() rebuilds the cards itself when
    // the content becomes Grid.
    if (context.store)
        connect(context.store, &ModelStore::activeInstallsChanged, this, [this] {
            if (m_state->content() == StoreState::Content::Grid)
                rebuildCards();
        });
    // Runs before the first fetch so that the labels, the switch and the page already match the
    // state. The task returned by loadCurated() is not kept; the coroutine carries on without it
    // and reports through changed().
    refresh();
    // The window builds every space at once, so the selection is ready before the store is
    // first shown.
    m_state->loadCurated();
}

void StoreView::refresh()
{
    // The field is written only when the state's text differs, as when emptyAction() clears the
    // search. Writing it at every change would also touch it in the middle of the typing that
    // caused the change.
    if (m_search->text() != m_state->query())
        m_search->setText(m_state->query());
    m_spinner->setVisible(m_state->isSearching());
    m_count->setVisible(m_state->curatedLoaded());
    m_count->setText(m_state->countText());
    // Setting a switch to the value it already has emits no toggled(), so this does not loop back
    // through setOnlyFitting().
    m_fitFilter->setChecked(m_state->onlyFitting());
    m_showMore->setVisible(m_state->canShowMore());
    m_message->setVisible(m_state->errorMessage().has_value());
    m_message->setText(m_state->errorMessage().value_or(QString()));

    switch (m_state->content()) {
    case StoreState::Content::Loading:
        m_loading->setText(m_state->loadingText());
        m_pages->setCurrentIndex(0);
        break;
    case StoreState::Content::Grid:
        m_title->setText(m_state->resultsTitle().toUpper());
        // The cards are in place before the page is turned, so the grid does not appear with the
        // previous list.
        rebuildCards();
        m_pages->setCurrentIndex(1);
        break;
    case StoreState::Content::Empty: {
        // Rebuilt each time: its texts and action depend on the search. Its own button may
        // be what led here, so the old one goes once that click is over.
        if (m_empty) {
            // Deletion waits for the event loop, so the old view is hidden now; otherwise both
            // would take room in the page until then.
            m_empty->hide();
            m_empty->deleteLater();
        }
        // The action holds a QPointer rather than the bare pointer, so a click does nothing once
        // the state is gone.
        QPointer<StoreState> state = m_state;
        m_empty = new EmptyStateView(QStringLiteral("magnifyingglass"), QStringLiteral("Aucun modèle trouvé"),
                                     m_state->emptyMessage(), NimbrelTheme::blue(), m_state->emptyActionTitle(), [state] {
                                         if (state)
                                             state->emptyAction();
                                     });
        m_emptyPage->layout()->addWidget(m_empty);
        m_pages->setCurrentIndex(2);
        break;
    }
    }
}

// Works out the list to show, then replaces the cards if its ids changed. The list is the state's
// visible models and, outside a search, the followed installations missing from it.
void StoreView::rebuildCards()
{
    QList<RemoteModel> shown = m_state->visible();
    // Installations under way come first in the selection, also those it does not list (one
    // resumed at launch, one found by an earlier search): that is where their progress shows.
    // Once seen, such a card stays, to say the installation ended.
    if (m_context.store) {
        for (const RemoteModel &model : m_context.store->installing()) {
            if (!listsRepository(m_followed, model.id))
                m_followed << model;
        }
    }
    // Walking backwards while prepending keeps the order of m_followed: with A, B followed and C,
    // D shown, B goes in first, then A, giving A, B, C, D. A followed model that is already listed
    // keeps its place. One that the fitting filter hid is missing from the list, so it is put back
    // here.
    if (!m_state->activeSearch()) {
        for (auto it = m_followed.rbegin(); it != m_followed.rend(); ++it) {
            if (!listsRepository(shown, it->id))
                shown.prepend(*it);
        }
    }
    QStringList ids;
    for (const RemoteModel &model : shown)
        ids << model.id;
    // Both the ids and their order count, so a reordered list is rebuilt too. Stopping here
    // matters because setCards() deletes the previous cards, and this method runs at each change
    // of the state while the grid is shown.
    if (ids == m_cardIds)
        return; // each card follows the store on its own
    m_cardIds = ids;
    QList<QWidget *> cards;
    for (const RemoteModel &model : shown) {
        // Created without a parent: the grid adopts the cards in setCards().
        auto *card = new StoreCard(model, m_context, m_state);
        connect(card, &StoreCard::detailRequested, this, &StoreView::openDetail);
        cards << card;
    }
    m_grid->setCards(cards);
}

// The sheet opens with the detail the card has fetched, if there is one, and shares the store's
// StoreFit, so a model shape already read is not read again. It has no parent here; whoever
// receives sheetRequested() places it. m_sheet is a QPointer and becomes null when the sheet is
// destroyed.
void StoreView::openDetail(const RemoteModel &model)
{
    m_sheet = new StoreDetailSheet(m_state->record(model), m_context, m_state->fit());
    Q_EMIT sheetRequested(m_sheet);
}

QString StoreView::loadingText() const
{
    return m_loading->text();
}

QString StoreView::resultsTitle() const
{
    return m_state->resultsTitle();
}

QString StoreView::countText() const
{
    // isVisibleTo() asks whether the pill would show if this view did, so the answer holds even
    // while the store itself is off screen, where isVisible() would be false.
    return m_count->isVisibleTo(this) ? m_count->text() : QString();
}

StoreView::Page StoreView::page() const
{
    return Page(m_pages->currentIndex());
}
