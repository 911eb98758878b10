/*
 * Builds the library screen: a sidebar listing the installed models and a detail area for the
 * selected one. Clicks, arrow keys and filter text go into LibraryModel, whose signals lead back
 * to rebuildList() and rebuildDetail(). Imports from the dialog or a drop both pass through
 * importFile() to the store, and its signals drive refreshImport() and showImported(). Replaced
 * widgets are hidden at once and deleted later, since the change may have started in one of them.
 * Without a store, the notices, downloads and import connections are left out.
 */
#include "ui/library/LibraryView.h"

#include "catalogue/ModelStore.h"
#include "core/FileFormat.h"
#include "catalogue/EmbeddingModels.h"
#include "core/NotificationCenter.h"
#include "engine/EngineManager.h"
#include "ui/chat/ChatSession.h"
#include "ui/chat/ChatView.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/ProgressBar.h"
#include "ui/library/LibraryModel.h"
#include "ui/library/LibraryDownloads.h"
#include "ui/library/LibraryRow.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollArea>
#include <QStackedWidget>

//  ┌ sidebar ─────────────────┐┌ detail ─────────────────────────────┐
//  │ header: title, count, +  ││                                     │
//  │ filter field             ││  ChatView for the selection,        │
//  │ rows (or a notice)       ││  or a welcome / "select" notice     │
//  │ ──────────────────────── ││                                     │
//  │ footer: storage, size    ││                                     │
//  └──────────────────────────┘└─────────────────────────────────────┘
LibraryView::LibraryView(const AppContext &context, QWidget *parent, const LibraryViewStyle &style)
    : QWidget(parent)
    , m_context(context)
    , m_style(style)
    , m_model(new LibraryModel(context.store, context.engine, this))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto *sidebar = new NimbrelSidebar;
    QVBoxLayout *column = sidebar->contentLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *accessories = new QWidget;
    auto *accessoryRow = new QHBoxLayout(accessories);
    accessoryRow->setContentsMargins(0, 0, 0, 0);
    accessoryRow->setSpacing(Space::sm);
    m_importButton = NimbrelButton::iconButton(QStringLiteral("tray.and.arrow.down"), 28,
                                               QStringLiteral("Importer un fichier GGUF… (Ctrl+O)"));
    connect(m_importButton, &QAbstractButton::clicked, this, &LibraryView::chooseImport);
    accessoryRow->addWidget(m_importButton);
    auto *plus = NimbrelButton::iconButton(QStringLiteral("plus"), 28,
                                           QStringLiteral("Télécharger un modèle depuis la Boutique"));
    connect(plus, &QAbstractButton::clicked, this, &LibraryView::showStore);
    accessoryRow->addWidget(plus);
    if (context.documents) {
        auto *documents = NimbrelButton::iconButton(QStringLiteral("doc.text.magnifyingglass"), 28,
                                                    QStringLiteral("Documents : les dossiers où vos modèles cherchent leurs réponses"));
        // The lambda holds a QPointer, which turns null if the centre is destroyed first; the
        // click then does nothing.
        QPointer<NotificationCenter> notifications = context.notifications;
        connect(documents, &QAbstractButton::clicked, this, [notifications] {
            if (notifications)
                notifications->post(NotificationCenter::showDocuments);
        });
        // Inserted at 0, so it stands to the left of the import button when documents are
        // available.
        accessoryRow->insertWidget(0, documents);
    }
    m_header = new SidebarHeader(QStringLiteral("Mes modèles"), m_model->subtitle(), accessories);

    auto *importAction = new QAction(QStringLiteral("Importer un fichier GGUF…"), this);
    importAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    // Ctrl+O works only while the focus is in this view or one of its children. The action must
    // also be added to the widget, as done below, for the shortcut to be active at all.
    importAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(importAction, &QAction::triggered, this, &LibraryView::chooseImport);
    addAction(importAction);
    setAcceptDrops(true);
    column->addWidget(m_header);

    // Said once: models.json could not be read whole and was set aside.
    m_noticeRow = new QWidget;
    auto *noticeRow = new QHBoxLayout(m_noticeRow);
    noticeRow->setContentsMargins(style.searchPadding);
    noticeRow->setSpacing(Space::sm);
    m_registryNotice = new TextLabel({}, style.banner, NimbrelTheme::amber());
    m_registryNotice->setWrapping();
    noticeRow->addWidget(m_registryNotice, 1);
    auto *dismiss = NimbrelButton::iconButton(QStringLiteral("xmark"), 20, QStringLiteral("Masquer"));
    noticeRow->addWidget(dismiss, 0, Qt::AlignTop);
    m_noticeRow->hide();
    column->addWidget(m_noticeRow);
    if (context.store) {
        const auto showNotice = [this] {
            m_registryNotice->setText(m_context.store->registryNotice());
            m_noticeRow->setVisible(!m_context.store->registryNotice().isEmpty());
        };
        connect(context.store, &ModelStore::registryNoticeChanged, this, showNotice);
        // The button clears the notice in the store instead of hiding the row, which follows the
        // store's text through showNotice.
        connect(dismiss, &QAbstractButton::clicked, context.store, &ModelStore::clearRegistryNotice);
        // The notice may have been set before this view existed, when its signal had no listener
        // here.
        showNotice();
    }

    // An import under way, or why the last one failed.
    m_importRow = new QWidget;
    auto *importColumn = new QVBoxLayout(m_importRow);
    importColumn->setContentsMargins(style.searchPadding);
    importColumn->setSpacing(Space::s);
    auto *importLine = new QHBoxLayout;
    importLine->setSpacing(Space::sm);
    m_importText = new TextLabel({}, style.banner, Tint::secondary());
    m_importText->setWrapping();
    importLine->addWidget(m_importText, 1);
    m_importDismiss = NimbrelButton::iconButton(QStringLiteral("xmark"), 20, QStringLiteral("Masquer"));
    // Dismissing touches only this view's state. The store may still hold the error text, which is
    // why refreshImport() also asks for m_importErrorShown.
    connect(m_importDismiss, &QAbstractButton::clicked, this, [this] {
        m_importErrorShown = false;
        m_importNotice.clear();
        refreshImport();
    });
    importLine->addWidget(m_importDismiss, 0, Qt::AlignTop);
    importColumn->addLayout(importLine);
    m_importBar = new ProgressBar;
    importColumn->addWidget(m_importBar);
    column->addWidget(m_importRow);
    if (context.store) {
        connect(context.store, &ModelStore::importChanged, this, [this] {
            // Each store change sets the flag afresh, so a new failure shows even after an earlier
            // one was dismissed. A running import or a new error also replaces the notice of an
            // earlier success.
            m_importErrorShown = !m_context.store->importError().isEmpty();
            if (m_context.store->importProgress() >= 0 || m_importErrorShown)
                m_importNotice.clear();
            refreshImport();
        });
        connect(context.store, &ModelStore::imported, this, &LibraryView::showImported);
    }
    // Sets the first state of the row, the bar and the buttons; an import already running is
    // picked up here.
    refreshImport();

    // Installations under way (one resumed at launch before the store was ever opened).
    if (context.store) {
        m_downloads = new LibraryDownloads(context.store);
        column->addWidget(m_downloads);
        connect(context.store, &ModelStore::activeInstallsChanged, this, &LibraryView::refreshEmptyNotice);
    }

    m_search = new NimbrelSearchField(QStringLiteral("Filtrer la bibliothèque"));
    auto *searchHost = new QWidget;
    auto *searchRow = new QVBoxLayout(searchHost);
    searchRow->setContentsMargins(style.searchPadding);
    searchRow->addWidget(m_search);
    column->addWidget(searchHost);
    connect(m_search, &NimbrelSearchField::textChanged, m_model, &LibraryModel::setQuery);

    m_listStack = new QStackedWidget;
    // The list, with its "no match" notice laid over it.
    auto *listPage = new QWidget;
    auto *listGrid = new QGridLayout(listPage);
    listGrid->setContentsMargins(0, 0, 0, 0);
    m_scroll = makeScrollArea();
    m_rowsHost = new QWidget;
    m_rows = new QVBoxLayout(m_rowsHost);
    m_rows->setContentsMargins(style.listPadding);
    m_rows->setSpacing(style.listSpacing);
    // The stretch keeps the rows at the top. rebuildList() inserts from index 0 upwards, so it
    // stays last.
    m_rows->addStretch(1);
    setScrollContent(m_scroll, m_rowsHost);
    listGrid->addWidget(m_scroll, 0, 0);
    m_noMatch = new QWidget;
    auto *noMatch = new QVBoxLayout(m_noMatch);
    noMatch->setSpacing(style.noticeSpacing);
    noMatch->addStretch(1);
    noMatch->addWidget(new SymbolView(QStringLiteral("line.3.horizontal.decrease.circle"), Type::title1,
                                      Tint::secondary()), 0, Qt::AlignHCenter);
    noMatch->addWidget(new TextLabel(QStringLiteral("Aucun modèle correspondant"), style.noMatch, Tint::secondary()),
                       0, Qt::AlignHCenter);
    noMatch->addStretch(1);
    // The notice shares the grid cell with the scroll area and would otherwise take the clicks and
    // wheel turns meant for it.
    m_noMatch->setAttribute(Qt::WA_TransparentForMouseEvents);
    listGrid->addWidget(m_noMatch, 0, 0);
    // The order of the pages matters: rebuildList() picks 0 for the list and 1 for the empty
    // notice.
    m_listStack->addWidget(listPage);
    m_listStack->addWidget(makeEmptyNotice());
    // Must follow makeEmptyNotice(), which creates the two labels this fills.
    refreshEmptyNotice();
    column->addWidget(m_listStack, 1);

    column->addWidget(new Hairline(Qt::Horizontal));
    column->addWidget(makeFooter());
    row->addWidget(sidebar);

    auto *detailHost = new QWidget;
    m_detailLayout = new QVBoxLayout(detailHost);
    m_detailLayout->setContentsMargins(0, 0, 0, 0);
    row->addWidget(detailHost, 1);

    // Slots run in the order they were connected, so for either signal the list is renewed before
    // the detail area.
    connect(m_model, &LibraryModel::listChanged, this, &LibraryView::rebuildList);
    connect(m_model, &LibraryModel::listChanged, this, &LibraryView::rebuildDetail);
    connect(m_model, &LibraryModel::selectionChanged, this, &LibraryView::rebuildList);
    connect(m_model, &LibraryModel::selectionChanged, this, &LibraryView::rebuildDetail);
    // Runs once the connections exist, so a selection made here is already followed. The two calls
    // below draw the screen when nothing was selected; if the detail is already right, its key
    // makes the second one return early.
    m_model->openFirstIfRequested(qEnvironmentVariable("NIMBREL_OPEN_FIRST_MODEL"));
    rebuildList();
    rebuildDetail();
}

void LibraryView::chooseImport()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Importer un fichier GGUF"), QDir::homePath(),
                                                      QStringLiteral("Modèles GGUF (*.gguf)"));
    // The dialog returns an empty path when it is cancelled.
    if (!path.isEmpty())
        importFile(path);
}

void LibraryView::importFile(const QString &path)
{
    if (m_context.store)
        m_context.store->importFile(path);
}

void LibraryView::refreshImport()
{
    const double progress = m_context.store ? m_context.store->importProgress() : -1;
    const QString error = m_context.store ? m_context.store->importError() : QString();
    // A negative progress stands for no import; 0 already counts as one that has begun.
    const bool importing = progress >= 0;
    const bool failed = m_importErrorShown && !error.isEmpty();
    // The row can show one of three things, in this order: a running import, a failure not yet
    // dismissed, the notice of a success. The dismiss button is absent during an import, and the
    // import button is disabled so that a second one is not started from it.
    m_importRow->setVisible(importing || failed || !m_importNotice.isEmpty());
    m_importBar->setVisible(importing);
    m_importDismiss->setVisible(!importing);
    m_importButton->setEnabled(!importing);
    if (importing) {
        m_importBar->setFraction(progress);
        // The percentage is cut, not rounded: 0.256 gives 25 and 0.999 gives 99.
        m_importText->setText(QStringLiteral("Importation… %1 %").arg(int(progress * 100)));
        m_importText->setTint(Tint::secondary());
    } else if (!failed && !m_importNotice.isEmpty()) {
        m_importText->setText(m_importNotice);
        m_importText->setTint(NimbrelTheme::mint());
    } else {
        // Also reached when there is nothing to show; the row is hidden by then, so the text left
        // in it does not matter.
        m_importText->setText(error);
        m_importText->setTint(NimbrelTheme::amber());
    }
}

QString LibraryView::importText() const
{
    // isVisibleTo() ignores whether the view itself is on screen, so the text can be read before
    // the view is shown.
    return m_importRow->isVisibleTo(this) ? m_importText->text() : QString();
}

void LibraryView::showImported(const QString &id)
{
    // An open conversation stays: the new model waits in the list.
    const auto *chat = qobject_cast<ChatView *>(m_detail);
    // The cast gives null for a notice page, so the imported model is then selected directly, as
    // it is when the chat has no conversation yet.
    if (chat && chat->session()->hasConversation()) {
        const std::optional<LocalModel> model = m_context.store ? m_context.store->installedModel(id) : std::nullopt;
        // If the store no longer finds the model, the notice falls back to its id.
        m_importNotice = QStringLiteral("Modèle importé : « %1 »").arg(model ? model->friendlyName() : id);
        refreshImport();
        return;
    }
    m_model->select(id);
}

QString LibraryView::droppedModel(const QMimeData *data)
{
    // Picks the first local file with the extension in either case and ignores the rest: from
    // "a.txt", "B.GGUF" and "c.gguf" it returns the second. Only the name is examined here.
    for (const QUrl &url : data->urls()) {
        if (url.isLocalFile() && url.toLocalFile().endsWith(QLatin1String(".gguf"), Qt::CaseInsensitive))
            return url.toLocalFile();
    }
    return {};
}

void LibraryView::dragEnterEvent(QDragEnterEvent *event)
{
    // Qt sends the drop only where the drag was accepted, so other files are refused from the
    // start. dropEvent() applies the same function and hence takes the same file.
    if (!droppedModel(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void LibraryView::dropEvent(QDropEvent *event)
{
    const QString path = droppedModel(event->mimeData());
    if (path.isEmpty())
        return;
    event->acceptProposedAction();
    importFile(path);
}

QList<LibraryRow *> LibraryView::rows() const
{
    return m_rowList;
}

bool LibraryView::eventFilter(QObject *watched, QEvent *event)
{
    // Up and down move the selection from the focused row, and the focus with it.
    auto *row = qobject_cast<LibraryRow *>(watched);
    if (row && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        const qsizetype index = m_rowList.indexOf(row);
        // A replaced row lives on until its deferred deletion but is no longer in m_rowList; its
        // keys fall through to the base class.
        if (index >= 0 && (key == Qt::Key_Down || key == Qt::Key_Up)) {
            const qsizetype next = index + (key == Qt::Key_Down ? 1 : -1);
            if (next >= 0 && next < m_rowList.size()) {
                // The focus moves first, so the rebuild that select() may set off finds it on the
                // new row and hands it to that row's replacement. The id is passed by reference
                // from a row which the rebuild only schedules for deletion, so it stays valid
                // during the call.
                m_rowList[next]->setFocus(Qt::TabFocusReason);
                m_model->select(m_rowList[next]->model().id);
            }
            // At either end of the list the key is consumed as well, so it does not scroll the
            // area instead.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void LibraryView::rebuildList()
{
    const LocalModelList installed = m_model->installed();
    m_header->setSubtitle(LibraryModel::subtitle(int(installed.size())));
    m_totalSize->setText(FileFormat::bytes(m_model->totalSize()));
    const bool empty = installed.isEmpty();
    // The host widget is hidden, not just the field, so its padding disappears too.
    m_search->parentWidget()->setVisible(!empty);
    m_listStack->setCurrentIndex(empty ? 1 : 0);

    const LocalModelList shown = m_model->filtered();
    m_noMatch->setVisible(!empty && shown.isEmpty());
    // A handful of rows: rebuilt whole, which also keeps their order and marks right. The old
    // ones go once control is back in the event loop (the click that led here may be one of
    // theirs); the keyboard focus stays on the same model's row.
    auto *focusedRow = qobject_cast<LibraryRow *>(QApplication::focusWidget());
    // The model is copied because its row is about to go. Rows already replaced, or focus
    // elsewhere, give no value and the focus is left alone.
    const std::optional<LocalModel> focused =
        focusedRow && m_rowList.contains(focusedRow) ? std::optional(focusedRow->model()) : std::nullopt;
    // The exchange empties m_rowList before any row is hidden, so code run by the hiding, such as
    // a focus change, does not meet outgoing rows there.
    for (LibraryRow *old : std::exchange(m_rowList, {})) {
        m_rows->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    const QString active = m_model->activeModelID();
    int index = 0;
    for (const LocalModel &model : shown) {
        auto *row = new LibraryRow(model, model.id == active, model.id == m_model->selection());
        m_rowList.append(row);
        row->setAccessibleName(model.friendlyName() + (model.id == active ? QStringLiteral(", actif") : QString()));
        row->installEventFilter(this);
        row->setContextMenuPolicy(Qt::CustomContextMenu);
        const QString id = model.id;
        // Captures the id by value, since the loop's model does not outlive this method.
        connect(row, &QAbstractButton::clicked, this, [this, id] { m_model->select(id); });
        connect(row, &QWidget::customContextMenuRequested, this,
                [this, row](const QPoint &position) { showRowMenu(row, row->mapToGlobal(position)); });
        m_rows->insertWidget(index++, row);
        row->show(); // at once, not on the next turn of the event loop: the keyboard may go to it
        // The file name is compared too, as several installed files may share an id; with the id
        // alone, the focus could land on a sibling.
        if (focused && model.id == focused->id && model.fileName == focused->fileName)
            row->setFocus(Qt::OtherFocusReason);
    }
}

void LibraryView::rebuildDetail()
{
    // A new chat for each selected id; the notice follows whether anything is installed.
    const std::optional<LocalModel> selected = m_model->selectedModel();
    const bool empty = m_model->installed().isEmpty();
    const QString key = selected ? QStringLiteral("chat:") + selected->id
                                 : (empty ? QStringLiteral("welcome") : QStringLiteral("select"));
    // listChanged arrives for many reasons, such as another model being installed or the active
    // mark moving. An unchanged key keeps the present widget, and with it an open conversation;
    // "chat:" plus the id differs only when another model is selected.
    if (key == m_detailKey)
        return;
    m_detailKey = key;
    if (m_detail) {
        m_detailLayout->removeWidget(m_detail);
        m_detail->hide();
        // Its answer and dictation end now; the widget goes once control is back in the
        // event loop, so a menu or dialog open on it never outlives its parent.
        if (auto *chat = qobject_cast<ChatView *>(m_detail))
            chat->session()->disappear();
        m_detail->deleteLater();
    }
    // Tested before the general selected case, which an embedding model would also satisfy and
    // which would open a chat for it.
    if (selected && EmbeddingModels::isEmbedding(*selected)) {
        QPointer<NotificationCenter> notifications = m_context.notifications;
        m_detail = new EmptyStateView(
            QStringLiteral("doc.text.magnifyingglass"), QStringLiteral("Modèle d'embeddings"),
            QStringLiteral("« %1 » ne discute pas : il traduit vos documents et vos questions en vecteurs, pour que "
                           "la recherche dans vos dossiers trouve aussi les passages qui disent la même chose avec "
                           "d'autres mots.")
                .arg(selected->friendlyName()),
            NimbrelTheme::blue(), QStringLiteral("Ouvrir Documents"), [notifications] {
                if (notifications)
                    notifications->post(NotificationCenter::showDocuments);
            });
    } else if (selected) {
        m_detail = new ChatView(*selected, m_context);
    } else if (empty) {
        m_detail = new EmptyStateView(
            QStringLiteral("sparkles"), QStringLiteral("Bienvenue dans Nimbrel"),
            QStringLiteral("Votre IA générative privée. Téléchargez un modèle depuis la Boutique, puis discutez avec "
                           "lui sans aucune connexion."),
            NimbrelTheme::indigo(), QStringLiteral("Explorer la Boutique"), [this] { showStore(); });
    } else {
        m_detail = new EmptyStateView(QStringLiteral("brain.head.profile"), QStringLiteral("Sélectionnez un modèle"),
                                      QStringLiteral("Choisissez un modèle installé dans la bibliothèque pour démarrer "
                                                     "une conversation 100 % locale."),
                                      NimbrelTheme::violet());
    }
    m_detailLayout->addWidget(m_detail);
}

void LibraryView::showStore()
{
    // The view knows nothing of the tabs: it posts the index for whoever listens to selectTab.
    // Without a notification centre the button has no effect.
    if (m_context.notifications)
        m_context.notifications->post(NotificationCenter::selectTab, 1);
}

void LibraryView::showRowMenu(LibraryRow *row, const QPoint &globalPosition)
{
    // A copy, because exec() runs its own event loop: a list change meanwhile can replace this row
    // and delete it before the menu closes.
    const LocalModel model = row->model();
    QMenu menu(this);
    QAction *remove = menu.addAction(QStringLiteral("Supprimer"));
    // Closing the menu without a choice returns null, which does not equal the action, so nothing
    // is removed.
    if (menu.exec(globalPosition) == remove)
        m_model->remove(model);
}

QWidget *LibraryView::makeEmptyNotice()
{
    auto *notice = new QWidget;
    auto *column = new QVBoxLayout(notice);
    column->setContentsMargins(m_style.noticePadding, 0, m_style.noticePadding, 0);
    column->setSpacing(m_style.noticeSpacing);
    column->addStretch(1);
    column->addWidget(new IconTile(QStringLiteral("tray"), Tint::secondary(), m_style.noticeTile), 0, Qt::AlignHCenter);
    // Title and text start empty; refreshEmptyNotice() chooses the wording, now and whenever the
    // active installations change.
    m_emptyTitle = new TextLabel(QString(), m_style.noticeTitle);
    m_emptyTitle->setAlignment(Qt::AlignHCenter);
    m_emptyTitle->setWrapping();
    column->addWidget(m_emptyTitle);
    m_emptyText = new TextLabel(QString(), m_style.noticeText, Tint::secondary());
    m_emptyText->setAlignment(Qt::AlignHCenter);
    m_emptyText->setWrapping();
    column->addWidget(m_emptyText);
    auto *open = new NimbrelButton(QStringLiteral("Ouvrir la Boutique"), {}, ButtonStyle::primary());
    connect(open, &QAbstractButton::clicked, this, &LibraryView::showStore);
    column->addWidget(open, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return notice;
}

QString LibraryView::emptyTitle() const
{
    return m_emptyTitle->text();
}

void LibraryView::refreshEmptyNotice()
{
    // While the first model downloads, the library is not "empty": it is about to hold it.
    const bool downloading = m_context.store && !m_context.store->installing().isEmpty();
    m_emptyTitle->setText(downloading ? QStringLiteral("Installation en cours") : QStringLiteral("Votre bibliothèque est vide"));
    m_emptyText->setText(downloading ? QStringLiteral("Le modèle apparaîtra ici dès la fin de son téléchargement.")
                                     : QStringLiteral("Téléchargez un premier modèle GGUF pour discuter hors ligne."));
}

QWidget *LibraryView::makeFooter()
{
    auto *footer = new QWidget;
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(m_style.footerPadding);
    row->setSpacing(m_style.footerSpacing);
    row->addWidget(new SymbolView(QStringLiteral("internaldrive"), m_style.footerSymbol, Tint::secondary()));
    auto *text = new QVBoxLayout;
    text->setSpacing(0);
    text->addWidget(new TextLabel(QStringLiteral("Stockage"), m_style.footerTitle));
    text->addWidget(new TextLabel(QStringLiteral("Tout reste sur cet ordinateur"), m_style.footerDetail,
                                  Tint::secondary()));
    row->addLayout(text, 1);
    // Left empty here and filled by rebuildList(), which therefore must not run before the footer
    // has been made.
    m_totalSize = new TextLabel({}, m_style.footerSize, Tint::secondary());
    row->addWidget(m_totalSize);
    return footer;
}
