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
    QSize size{640, 620};
    int minimumHeight = 420;
    QMargins bodyPadding{Space::page, Space::xxxl, Space::page, Space::xxxl};
    int sectionSpacing = Space::xl;
    int rowSpacing = Space::l;
    TextStyle note{Type::small, Type::regular};
};

// The "Documents" sheet: the folders the models answer from, each with its indexing, and what
// search does with them. Opened from the chat's folder button and the library.
//
//   ┌ tile  Documents / subtitle ──────────────────────── × ┐
//   ├────────────────────────────────────────────────────────┤
//   │ [Ajouter un dossier…]                                  │
//   │ ┌ card ──────────────────────────────────────────────┐ │
//   │ │ folder row (one per folder; or the empty block)     │ │
//   │ └─────────────────────────────────────────────────────┘ │
//   │ ┌ card: how search works ────────────────────────────┐ │
class DocumentsView : public QWidget
{
    Q_OBJECT
public:
    explicit DocumentsView(const AppContext &context, QWidget *parent = nullptr, const DocumentsViewStyle &style = {});

    NimbrelButton *addButton() const { return m_add; }
    QList<DocumentFolderRow *> rows() const;
    TextLabel *failureLabel() const { return m_failure; }
    TextLabel *noteLabel() const { return m_note; }

    // What search a question gets: by words, and what semantic search would add; or hybrid, by
    // words and by meaning with `semanticModel` (its name, empty when there is none).
    static QString searchNote(const QString &semanticModel = {});

Q_SIGNALS:
    void closeRequested();

private:
    void refresh();
    void chooseFolder();
    QString semanticModelName() const;

    DocumentsViewStyle m_style;
    QPointer<DocumentLibrary> m_library;
    NimbrelButton *m_add;
    QWidget *m_empty;
    TextLabel *m_failure;
    TextLabel *m_note = nullptr;
    QWidget *m_card;
    QVBoxLayout *m_list;
    QHash<qint64, DocumentFolderRow *> m_rows;
};
