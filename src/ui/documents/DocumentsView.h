#pragma once

#include "core/AppContext.h"
#include "ui/kit/Theme.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

class DocumentFolderRow;
class DocumentLibrary;
class NimbrelButton;
class QVBoxLayout;
class TextLabel;

struct DocumentsViewStyle
{
    int sectionSpacing = Space::xl;
    int rowSpacing = Space::l;
    QMargins bodyPadding{Space::page, 0, Space::page, Space::xxl};
    TextStyle note{Type::small, Type::regular};
    TextStyle noteTitle{Type::small, Type::semibold};
    int maxWidth = 860;
};

// The "Documents" space: the folders the models answer from, each with its indexing, and what
// search does with them.
//
//   header: tile ┬ "Documents" / subtitle ┬ [Ajouter un dossier…]
//   ┌ card ─────────────────────────────────┐
//   │ folder row                             │  one per folder, hairlines between them
//   │ ────────────────────────────────────── │  (or the empty block when there is none)
//   │ folder row                             │
//   └────────────────────────────────────────┘
//   ┌ card: how search works ───────────────┐
class DocumentsView : public QWidget
{
    Q_OBJECT
public:
    explicit DocumentsView(const AppContext &context, QWidget *parent = nullptr, const DocumentsViewStyle &style = {});

    NimbrelButton *addButton() const { return m_add; }
    QList<DocumentFolderRow *> rows() const;
    TextLabel *failureLabel() const { return m_failure; }

    static QString searchNote();

Q_SIGNALS:
    // Asks the window for the folder chooser; tests add folders through the library.
    void folderChoiceRequested();

private:
    void refresh();
    void chooseFolder();

    DocumentsViewStyle m_style;
    QPointer<DocumentLibrary> m_library;
    NimbrelButton *m_add;
    QWidget *m_empty;
    TextLabel *m_failure;
    QWidget *m_card;
    QVBoxLayout *m_list;
    QHash<qint64, DocumentFolderRow *> m_rows;
};
