#pragma once

#include "core/AppContext.h"

#include <QList>
#include <QWidget>

class QAction;
class QMenu;
class RootView;

// The one main window: frameless, its top bar acting as the title bar (window controls,
// system move, double-click to maximise), resized from its edges, never smaller than
// 1060 × 700. It carries the menu commands as actions with Ctrl shortcuts and says when it is
// first shown, which is when the application runs its start-up steps.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    static constexpr QSize minimumContentSize{1060, 700};
    static constexpr QSize preferredSize{1200, 800};

    explicit MainWindow(const AppContext &context, QWidget *parent = nullptr);

    RootView *rootView() const { return m_root; }
    // "À propos de Nimbrel", "Aide Nimbrel", then the four of "Navigation".
    QAction *aboutAction() const { return m_about; }
    QAction *helpAction() const { return m_help; }
    const QList<QAction *> &navigationActions() const { return m_navigation; }

    // The window size for a screen area: the preferred size, shrunk to fit a screen that can
    // hold the minimum, never below the minimum.
    static QSize initialSize(const QRect &available);
    // What closing asks first, when a download or an agent's command is under way; empty
    // when nothing would be lost or cut.
    QString quitQuestion() const;

Q_SIGNALS:
    void firstShown();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    // While a model downloads or an agent's command runs, asks before the window (and the
    // application) goes.
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createActions();
    void showMenu(const QPoint &globalPosition);
    Qt::Edges edgesAt(const QPoint &position) const;

    AppContext m_context;
    RootView *m_root;
    QWidget *m_frame;
    QAction *m_about = nullptr;
    QAction *m_help = nullptr;
    QList<QAction *> m_navigation;
    QMenu *m_navigationMenu = nullptr;
    bool m_shown = false;
    bool m_edgeCursor = false;
};
