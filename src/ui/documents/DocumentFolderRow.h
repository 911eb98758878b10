#pragma once

#include "documents/DocumentLibrary.h"
#include "ui/kit/Theme.h"

#include <QWidget>

class ElidedLabel;
class NimbrelButton;
class ProgressBar;
class TextLabel;

struct DocumentFolderRowStyle
{
    TextStyle name{Type::body, Type::semibold};
    TextStyle path{Type::small, Type::regular};
    TextStyle status{Type::small, Type::medium};
    TextStyle problem{Type::footnote, Type::regular};
    int spacing = Space::l;
    int textSpacing = Space::xxs;
    int problemsIndent = Space::l;
    qreal buttonSize = 26;
    int problemsShown = 50; // more are summed up in one line
};

// One folder of the "Documents" sheet.
//
//   name (elided)                              ┬ (pause|play) ┬ (trash)
//   /its/path (secondary)                      │
//   status line · file being read (secondary)  ┘
//   ━━━━━━━━━━━━━━━━━━━━ progress, while files are read or paused mid-way
//   "3 fichiers illisibles ›" → file — reason, one per line
class DocumentFolderRow : public QWidget
{
    Q_OBJECT
public:
    explicit DocumentFolderRow(const DocumentFolder &folder, QWidget *parent = nullptr,
                               const DocumentFolderRowStyle &style = {});

    void display(const DocumentFolder &folder);
    // The unreadable files, once asked for with the problems button.
    void showProblems(const QList<IndexedFile> &files);

    qint64 folderId() const { return m_id; }
    NimbrelButton *pauseButton() const { return m_pause; }
    NimbrelButton *removeButton() const { return m_remove; }
    NimbrelButton *problemsButton() const { return m_problemsButton; }
    TextLabel *statusLabel() const { return m_status; }
    ProgressBar *progress() const { return m_progress; }
    TextLabel *problemsList() const { return m_problems; }

Q_SIGNALS:
    void pauseToggled(bool paused);
    void removeRequested();
    void problemsRequested();

private:
    DocumentFolderRowStyle m_style;
    qint64 m_id = 0;
    bool m_paused = false;
    ElidedLabel *m_name;
    ElidedLabel *m_path;
    TextLabel *m_status;
    ProgressBar *m_progress;
    NimbrelButton *m_pause;
    NimbrelButton *m_remove;
    NimbrelButton *m_problemsButton;
    TextLabel *m_problems;
};
