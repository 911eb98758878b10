/*
 * Runs the frameless main window: it hosts the root view under a drawn outline, offers navigation,
 * help and about actions, and handles resizing and closing itself. The actions post names to the
 * notification centre instead of calling views directly. The first showEvent() installs this
 * object as a filter on the native window, and from then on eventFilter() uses edgesAt() to set
 * the cursor and start resizes. closeEvent() asks for confirmation when quitQuestion() returns a
 * text. The services in the context may be null and are tested before use.
 */
#include "ui/shell/MainWindow.h"
#include "agents/AgentRunner.h"
#include "catalogue/ModelStore.h"

#include "core/NotificationCenter.h"
#include "ui/kit/Painting.h"
#include "ui/shell/RootView.h"
#include "ui/kit/Theme.h"
#include "ui/kit/WindowElements.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

namespace {

constexpr int resizeMargin = 5; // px along each edge that resize the window

struct WindowOutlineStyle
{
    qreal width = 1.0;
    qreal lightOpacity = 0.16; // black
    qreal darkOpacity = 0.14;  // white
};

// A hairline around the window that gives a frameless window its edge on any desktop.
class WindowOutline : public QWidget
{
public:
    explicit WindowOutline(QWidget *parent, const WindowOutlineStyle &style = {})
        : QWidget(parent)
        , m_style(style)
    {
        // The outline covers the whole window and is raised above the root view; without this
        // attribute it would take every click meant for the widgets below.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (window()->isMaximized() || window()->isFullScreen())
            return;
        QPainter painter(this);
        const Palette &colours = Theme::palette();
        painter.setPen(QPen(withAlpha(colours.pick(QColor(Qt::black), QColor(Qt::white)),
                                      colours.pick(m_style.lightOpacity, m_style.darkOpacity)),
                            m_style.width));
        // A pen is centred on its path, so the rectangle moves in by half the width to stay inside
        // the widget. With a width of 1 in an 800 px window, the vertical lines are centred at 0.5
        // and 799.5 and fill the first and last pixel columns.
        const qreal half = m_style.width / 2.0;
        painter.drawRect(QRectF(rect()).adjusted(half, half, -half, -half));
    }

private:
    WindowOutlineStyle m_style;
};

} // namespace

MainWindow::MainWindow(const AppContext &context, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
    , m_context(context)
{
    setWindowTitle(QStringLiteral("Nimbrel"));
    setMinimumSize(minimumContentSize);
    const QScreen *screen = QGuiApplication::primaryScreen();
    // Without a screen the empty rectangle fails the size test in initialSize(), which then does
    // not bound the preferred size.
    resize(initialSize(screen ? screen->availableGeometry() : QRect()));

    m_root = new RootView(context, this);
    m_frame = new WindowOutline(this);
    createActions();
    connect(m_root->topBar(), &QWidget::customContextMenuRequested, this,
            [this](const QPoint &position) { showMenu(m_root->topBar()->mapToGlobal(position)); });
    // The top bar emits customContextMenuRequested under this policy only. The signal's position
    // is in the bar's own coordinates, hence the mapping to global ones above.
    m_root->topBar()->setContextMenuPolicy(Qt::CustomContextMenu);

    // Title, then placement, once the window exists.
    new WindowConfigurator(
        [](QWidget *window) {
            window->setWindowTitle(QStringLiteral("Nimbrel"));
            WindowPlacement::ensureVisible(window);
        },
        this);
}

// The preferred size is cut to the available area only if that area can hold the minimum in both
// directions. The last step keeps the result from falling below the minimum.
QSize MainWindow::initialSize(const QRect &available)
{
    QSize size = preferredSize;
    if (available.width() >= minimumContentSize.width() && available.height() >= minimumContentSize.height())
        size = size.boundedTo(available.size());
    return size.expandedTo(minimumContentSize);
}

void MainWindow::createActions()
{
    // Copied into each connection below. Without a notification centre the actions still exist but
    // do nothing.
    const auto post = [this](const QString &name, const QVariant &object = {}) {
        if (m_context.notifications)
            m_context.notifications->post(name, object);
    };

    m_navigationMenu = new QMenu(QStringLiteral("Navigation"), this);
    for (const NavItem &item : RootView::items()) {
        auto *action = new QAction(item.title, this);
        // The digit keys have consecutive codes, so index 0 gives Ctrl+1 and index 2 gives Ctrl+3.
        // This holds up to index 8, which gives Ctrl+9.
        action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + item.index)));
        const int index = item.index;
        connect(action, &QAction::triggered, this, [post, index] { post(NotificationCenter::selectTab, index); });
        // Adding the action to the window as well keeps its shortcut working while the menu is
        // closed.
        addAction(action);
        m_navigationMenu->addAction(action);
        m_navigation.append(action);
    }

    m_help = new QAction(QStringLiteral("Aide Nimbrel"), this);
    m_help->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Question), QKeySequence(Qt::Key_F1)});
    connect(m_help, &QAction::triggered, this, [post] { post(NotificationCenter::showHelp); });
    addAction(m_help);

    m_about = new QAction(QStringLiteral("À propos de Nimbrel"), this);
    connect(m_about, &QAction::triggered, this, [post] { post(NotificationCenter::showAbout); });
    addAction(m_about);
}

void MainWindow::showMenu(const QPoint &globalPosition)
{
    QMenu menu(this);
    // addMenu() does not take ownership: the navigation menu stays a child of the window and
    // survives this temporary menu, ready for the next opening.
    menu.addMenu(m_navigationMenu);
    menu.addSeparator();
    menu.addAction(m_help);
    menu.addAction(m_about);
    menu.exec(globalPosition);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A window can be shown many times, but the filter and firstShown() belong to the first time.
    // The flag is set before the signal, so a slot that shows the window again does not repeat
    // them.
    if (m_shown)
        return;
    m_shown = true;
    if (QWindow *handle = windowHandle())
        handle->installEventFilter(this);
    Q_EMIT firstShown();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // No layout manages these two children, so both are fitted to the window here. Raising the
    // outline keeps it above the root view.
    m_root->setGeometry(rect());
    m_frame->setGeometry(rect());
    m_frame->raise();
}

void MainWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The outline is not drawn when maximized or full screen, so a change of window state has to
    // repaint it.
    if (event->type() == QEvent::WindowStateChange)
        m_frame->update();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    const QString question = quitQuestion();
    if (!question.isEmpty()) {
        QMessageBox ask(QMessageBox::Question, QStringLiteral("Quitter Nimbrel"), question, QMessageBox::NoButton, this);
        ask.setTextFormat(Qt::PlainText); // the command is the model's: shown as written, never as markup
        QPushButton *quit = ask.addButton(QStringLiteral("Quitter"), QMessageBox::AcceptRole);
        // "Annuler" is the default button, so pressing Enter by reflex keeps the application open.
        ask.setDefaultButton(ask.addButton(QStringLiteral("Annuler"), QMessageBox::RejectRole));
        ask.exec();
        // Anything but "Quitter" counts as a refusal, including Escape or closing the dialog.
        // Ignoring the event keeps the window open.
        if (ask.clickedButton() != quit) {
            event->ignore();
            return;
        }
    }
    QWidget::closeEvent(event);
}

// Covers four cases: nothing in progress gives an empty string, which lets closeEvent() proceed
// without asking; a download, a command, or both give a question that says what becomes of each.
QString MainWindow::quitQuestion() const
{
    const bool downloading = m_context.store && !m_context.store->activeInstalls().isEmpty();
    const std::optional<QString> command = m_context.runner ? m_context.runner->runningCommand() : std::nullopt;
    if (!command)
        return downloading ? QStringLiteral("Un téléchargement est en cours. Quitter quand même ? Il reprendra au "
                                            "prochain lancement.")
                           : QString();
    const OptionalAgent &agent = m_context.runner->assignedAgent();
    // A command can be long or span several lines: at most 200 characters are kept, and line feeds
    // become spaces so it reads as part of the sentence.
    QString shown = command->left(200);
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // Passing both values to a single arg() call substitutes them in one pass, so a "%2" inside
    // the agent's name stays plain text. A missing or unnamed agent gets the generic wording.
    const QString running = agent && !agent->name.isEmpty()
                                ? QStringLiteral("l'agent « %1 » exécute la commande « %2 »").arg(agent->name, shown)
                                : QStringLiteral("un agent exécute la commande « %1 »").arg(shown);
    if (!downloading)
        return QStringLiteral("En ce moment, %1. Quitter quand même ? Elle sera arrêtée.").arg(running);
    return QStringLiteral("Un téléchargement est en cours et %1. Quitter quand même ? Le téléchargement reprendra au "
                          "prochain lancement ; la commande sera arrêtée.")
        .arg(running);
}

// Returns no edge when maximized or full screen, which turns edge resizing off. In a window 1000
// px wide, x from 0 to 4 is the left edge and x from 995 the right one; a point near two sides
// returns both, which makes a corner.
Qt::Edges MainWindow::edgesAt(const QPoint &position) const
{
    Qt::Edges edges;
    if (isMaximized() || isFullScreen())
        return edges;
    if (position.x() < resizeMargin)
        edges |= Qt::LeftEdge;
    if (position.x() >= width() - resizeMargin)
        edges |= Qt::RightEdge;
    if (position.y() < resizeMargin)
        edges |= Qt::TopEdge;
    if (position.y() >= height() - resizeMargin)
        edges |= Qt::BottomEdge;
    return edges;
}

// Edges resize through the window manager. The filter sits on the native window, so it
// sees the pointer before any child widget does.
bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != windowHandle())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseMove: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // With a button held, a drag is under way and the cursor is left as it is.
        if (mouse->buttons() != Qt::NoButton)
            break;
        const Qt::Edges edges = edgesAt(mouse->position().toPoint());
        Qt::CursorShape shape = Qt::ArrowCursor;
        // Corners are compared exactly and come first, because the single-edge tests below would
        // match them too.
        if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge))
            shape = Qt::SizeFDiagCursor;
        else if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge))
            shape = Qt::SizeBDiagCursor;
        else if (edges & (Qt::LeftEdge | Qt::RightEdge))
            shape = Qt::SizeHorCursor;
        else if (edges & (Qt::TopEdge | Qt::BottomEdge))
            shape = Qt::SizeVerCursor;
        // Override cursors form a stack in Qt. m_edgeCursor records that one entry was pushed, so
        // further moves along the edge change that entry instead of piling up more, and a single
        // restore brings the normal cursor back.
        if (edges && !m_edgeCursor) {
            QGuiApplication::setOverrideCursor(shape);
            m_edgeCursor = true;
        } else if (edges && m_edgeCursor) {
            QGuiApplication::changeOverrideCursor(shape);
        } else if (!edges && m_edgeCursor) {
            QGuiApplication::restoreOverrideCursor();
            m_edgeCursor = false;
        }
        break;
    }
    case QEvent::Leave:
        // No more moves arrive once the pointer has left the window, so the edge cursor must be
        // removed here or it would stay over the application's other windows.
        if (m_edgeCursor) {
            QGuiApplication::restoreOverrideCursor();
            m_edgeCursor = false;
        }
        break;
    case QEvent::MouseButtonPress: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const Qt::Edges edges = edgesAt(mouse->position().toPoint());
        // A started resize consumes the press so that no child widget reacts to it.
        // startSystemResize() returns false where the platform cannot do it, and the press then
        // continues as an ordinary click.
        if (mouse->button() == Qt::LeftButton && edges && windowHandle()->startSystemResize(edges))
            return true;
        break;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}
