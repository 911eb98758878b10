/*
 * Keeps one row widget per indexed folder in step with the document library, and shows either
 * those rows or an invitation to add a first folder. The constructor builds the fixed blocks, then
 * refresh() fills them, and runs again on the library's foldersChanged and embeddingModelChanged
 * signals. Adding, pausing and removing only send requests to the library; the set of rows changes
 * in refresh() alone. m_rows finds a row by folder id, while the m_list layout holds the order on
 * screen.
 */
#include "ui/documents/DocumentsView.h"

#include "catalogue/EmbeddingModels.h"
#include "documents/DocumentLibrary.h"
#include "ui/documents/DocumentFolderRow.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/ListElements.h"

#include <QCoroTask>
#include <QFileDialog>
#include <QStandardPaths>
#include <QHBoxLayout>
#include <QVBoxLayout>

DocumentsView::DocumentsView(const AppContext &context, QWidget *parent, const DocumentsViewStyle &style)
    : QWidget(parent)
    , m_style(style)
    , m_library(context.documents)
    , m_add(new NimbrelButton(QStringLiteral("Ajouter un dossier…"), QStringLiteral("plus"), ButtonStyle::primary()))
    , m_failure(new TextLabel({}, style.note, NimbrelTheme::coral()))
{
    // Only the height can vary: with the default style the sheet opens at 640 × 620 and can shrink
    // to 420 high.
    setFixedWidth(style.size.width());
    setMinimumHeight(style.minimumHeight);
    resize(style.size);
    auto *header = new SheetHeader(QStringLiteral("doc.text.magnifyingglass"), NimbrelTheme::blue(),
                                   QStringLiteral("Documents"),
                                   QStringLiteral("Les dossiers où vos modèles cherchent leurs réponses, avec leurs "
                                                  "sources. Tout reste sur cet ordinateur."));
    connect(header, &SheetHeader::closeRequested, this, &DocumentsView::closeRequested);
    QVBoxLayout *column = sheetColumn(this, header, style.bodyPadding, style.sectionSpacing);
    column->addWidget(m_add, 0, Qt::AlignLeft);

    m_failure->setWordWrap(true);
    m_failure->hide();
    column->addWidget(m_failure);

    m_empty = new ListEmptyBlock(QStringLiteral("folder"), QStringLiteral("Aucun dossier"),
                                 QStringLiteral("Ajoutez un dossier de documents (PDF, textes, pages web, DOCX, ODT, "
                                                "EPUB…) : Nimbrel les indexe en arrière-plan, puis le chat peut y "
                                                "chercher ses réponses."),
                                 QStringLiteral("Ajouter un dossier…"), [this] { chooseFolder(); });
    column->addWidget(m_empty);

    // The rows get a layout of their own, so rows() and refresh() meet nothing but folder rows
    // there, and hiding the card hides them all.
    auto *list = new QWidget;
    m_list = new QVBoxLayout(list);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(style.rowSpacing);
    auto *card = new NimbrelPanel(nullptr, true);
    card->contentLayout()->addWidget(list);
    m_card = card;
    column->addWidget(m_card);

    m_note = new TextLabel(searchNote(), style.note, Tint::secondary());
    m_note->setWordWrap(true);
    auto *noteCard = new NimbrelPanel(nullptr, true);
    noteCard->contentLayout()->addWidget(m_note);
    column->addWidget(noteCard);
    column->addStretch(1);

    connect(m_add, &QAbstractButton::clicked, this, &DocumentsView::chooseFolder);
    if (m_library) {
        connect(m_library, &DocumentLibrary::foldersChanged, this, &DocumentsView::refresh);
        connect(m_library, &DocumentLibrary::embeddingModelChanged, this, &DocumentsView::refresh);
    }
    // Must stay last: it writes to m_note, m_list, m_empty and m_card, which are only assigned
    // above. Without a library it returns at once and the note keeps its words-only text.
    refresh();
}

// An empty name selects the words-only text, which names the curated model as a suggestion; any
// other name goes into the hybrid text as it is.
QString DocumentsView::searchNote(const QString &semanticModel)
{
    if (!semanticModel.isEmpty()) {
        return QStringLiteral("Recherche hybride, par mots et par sens, avec « %1 » : chaque question retrouve les "
                              "passages qui contiennent ses mots, sans tenir compte des majuscules, des accents, des "
                              "élisions (l', d', qu') ni des pluriels, et ceux qui disent la même chose avec d'autres "
                              "mots. Les passages d'un dossier entrent dans la recherche par sens à mesure que le "
                              "modèle les lit.")
            .arg(semanticModel);
    }
    return QStringLiteral(
        "Recherche par mots : chaque question retrouve les passages qui contiennent ses mots, sans tenir compte des "
        "majuscules, des accents, des élisions (l', d', qu') ni des pluriels. Une recherche sémantique trouverait aussi "
        "les passages qui disent la même chose avec d'autres mots : elle demande un modèle d'embeddings, comme "
        "« %1 » que propose la Boutique.")
        .arg(EmbeddingModels::curatedName());
}

// The result feeds searchNote(), so the empty string returned without a library or model is what
// selects the words-only text. A curated id, whatever its case, gives the curated name, so that
// both texts call that model the same.
QString DocumentsView::semanticModelName() const
{
    if (!m_library || !m_library->embeddingModel())
        return {};
    const LocalModel model = *m_library->embeddingModel();
    return EmbeddingModels::curatedIDs().contains(model.id, Qt::CaseInsensitive) ? EmbeddingModels::curatedName()
                                                                                 : model.friendlyName();
}

// Walks the layout rather than m_rows, because a hash has no order: the list comes back as the
// rows stand on screen.
QList<DocumentFolderRow *> DocumentsView::rows() const
{
    QList<DocumentFolderRow *> list;
    for (int i = 0; i < m_list->count(); ++i) {
        if (auto *row = qobject_cast<DocumentFolderRow *>(m_list->itemAt(i)->widget()))
            list << row;
    }
    return list;
}

// Updates by difference: rows of vanished folders go, known ones are updated in place, and new
// ones are built and connected. With rows 1 and 2 and folders 2 and 3, row 1 is removed, row 2
// redisplayed and row 3 appended. Known rows keep their place even if folders() changes order.
void DocumentsView::refresh()
{
    if (!m_library)
        return;
    m_note->setText(searchNote(semanticModelName()));
    m_failure->setText(m_library->failure());
    m_failure->setVisible(!m_library->failure().isEmpty());
    const QList<DocumentFolder> folders = m_library->folders();
    QSet<qint64> present;
    for (const DocumentFolder &folder : folders)
        present.insert(folder.indexed.id);
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (!present.contains(it.key())) {
            // Leaving the layout at once keeps the row out of rows(); deletion waits for the event
            // loop, since this may be running inside a signal sent by that very row.
            m_list->removeWidget(it.value());
            it.value()->deleteLater();
            // erase() returns the next entry, so the iterator advances only in the other branch.
            it = m_rows.erase(it);
        } else {
            ++it;
        }
    }
    for (const DocumentFolder &folder : folders) {
        if (DocumentFolderRow *row = m_rows.value(folder.indexed.id)) {
            row->display(folder);
            continue;
        }
        auto *row = new DocumentFolderRow(folder);
        // The lambdas outlive this call, so they copy the id instead of keeping a reference into
        // the local folder list. The QPointer turns null if the library is destroyed before the
        // row is clicked.
        const qint64 id = folder.indexed.id;
        QPointer<DocumentLibrary> library = m_library;
        connect(row, &DocumentFolderRow::pauseToggled, this, [library, id](bool paused) {
            if (library)
                library->setPaused(id, paused);
        });
        connect(row, &DocumentFolderRow::removeRequested, this, [library, id] {
            if (library)
                library->removeFolder(id);
        });
        // problems() finishes later, and a refresh may have deleted the row by then; the guard
        // then reads null and the answer is dropped.
        QPointer<DocumentFolderRow> guard(row);
        connect(row, &DocumentFolderRow::problemsRequested, this, [library, id, guard] {
            if (!library)
                return;
            QCoro::connect(library->problems(id), guard.data(), [guard](const QList<IndexedFile> &files) {
                if (guard)
                    guard->showProblems(files);
            });
        });
        m_rows.insert(id, row);
        m_list->addWidget(row);
    }
    // Exactly one of the two states shows: removing the last folder brings back the empty block
    // and hides the card along with the top button.
    m_empty->setVisible(folders.isEmpty());
    m_add->setVisible(!folders.isEmpty()); // the empty block has its own
    m_card->setVisible(!folders.isEmpty());
}

// Serves both the top button and the empty block's. A cancelled dialog returns an empty path and
// adds nothing; no row is made here, that is left to refresh().
void DocumentsView::chooseFolder()
{
    if (!m_library)
        return;
    const QString start = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Ajouter un dossier de documents"), start);
    if (!folder.isEmpty())
        m_library->addFolder(folder);
}
