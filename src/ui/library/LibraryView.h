#pragma once

#include "core/AppContext.h"
#include "ui/kit/Theme.h"

#include <QWidget>

class LibraryDownloads;
class LibraryModel;
class LibraryRow;
class QMimeData;
class NimbrelButton;
class ProgressBar;
class NimbrelSearchField;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class SidebarHeader;
class TextLabel;

struct LibraryViewStyle
{
    int listSpacing = Space::xs;
    QMargins listPadding{Space::ml, Space::s, Space::ml, Space::ml};
    QMargins searchPadding{Space::xl, 0, Space::xl, Space::m};
    QMargins footerPadding{Space::xl, Space::l, Space::xl, Space::l};
    int footerSpacing = Space::ml;
    qreal footerSymbol = Type::title3;
    TextStyle footerTitle{Type::callout, Type::semibold};
    TextStyle footerDetail{Type::footnote, Type::regular};
    TextStyle footerSize{Type::callout, Type::semibold};
    TextStyle noticeTitle{Type::title3, Type::semibold};
    TextStyle noticeText{Type::callout, Type::regular};
    TextStyle noMatch{Type::callout, Type::medium};
    qreal noticeTile = 44;
    int noticeSpacing = Space::ml;
    int noticePadding = Space::page;
    TextStyle banner{Type::footnote, Type::medium};
};

// "Mes modèles": the installed models in a sidebar (filter, rows, storage footer) and, beside
// it, a new chat for the selected model.
class LibraryView : public QWidget
{
    Q_OBJECT
public:
    explicit LibraryView(const AppContext &context, QWidget *parent = nullptr, const LibraryViewStyle &style = {});

    LibraryModel *model() const { return m_model; }
    // The chat or notice shown beside the sidebar.
    QWidget *detail() const { return m_detail; }
    // What the import row says, for tests.
    QString importText() const;
    QList<LibraryRow *> rows() const;
    NimbrelSearchField *searchField() const { return m_search; }
    QWidget *registryNotice() const { return m_noticeRow; }
    QWidget *importRow() const { return m_importRow; }
    // The installations under way, above the list.
    LibraryDownloads *downloads() const { return m_downloads; }
    // "Votre bibliothèque est vide", or "Installation en cours" while the first model downloads.
    QString emptyTitle() const;
    // Takes a GGUF file of the disk into the library (the store checks and copies it).
    void importFile(const QString &path);
    // The first local .gguf file among dropped data, empty when there is none: such a drop,
    // anywhere in the window, is imported like a chosen file.
    static QString droppedModel(const QMimeData *data);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuildList();
    void rebuildDetail();
    void showStore();
    void chooseImport();
    void showImported(const QString &id);
    void refreshImport();
    void showRowMenu(LibraryRow *row, const QPoint &globalPosition);
    QWidget *makeEmptyNotice();
    QWidget *makeFooter();
    void refreshEmptyNotice();

    AppContext m_context;
    LibraryViewStyle m_style;
    LibraryModel *m_model;
    SidebarHeader *m_header;
    NimbrelSearchField *m_search;
    QStackedWidget *m_listStack;
    QScrollArea *m_scroll;
    QWidget *m_rowsHost;
    QList<LibraryRow *> m_rowList;
    QVBoxLayout *m_rows;
    QWidget *m_noMatch;
    TextLabel *m_totalSize;
    TextLabel *m_emptyTitle = nullptr;
    TextLabel *m_emptyText = nullptr;
    LibraryDownloads *m_downloads = nullptr;
    QWidget *m_noticeRow = nullptr;
    QWidget *m_importRow = nullptr;
    TextLabel *m_importText = nullptr;
    NimbrelButton *m_importButton = nullptr;
    NimbrelButton *m_importDismiss = nullptr;
    ProgressBar *m_importBar = nullptr;
    bool m_importErrorShown = false;
    // "Modèle importé : « … »" when an import finished under an open conversation.
    QString m_importNotice;
    TextLabel *m_registryNotice = nullptr;
    QVBoxLayout *m_detailLayout;
    QWidget *m_detail = nullptr;
    QString m_detailKey;
};
