/*
 * Ties the application's lifecycle to the window, reporting its first showing and, while it
 * exists, the coming end of the application.
 */
#include "ui/MainWindow.h"

#include "core/AppLifecycle.h"

#include <QCoreApplication>

MainWindow::MainWindow(const AppContext &context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
{
    setWindowTitle(QStringLiteral("Nimbrel"));
    setMinimumSize(minimumContentSize);
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            [this] { AppLifecycle::aboutToQuit(m_context); });
}

void MainWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Show events come again whenever a hidden window reappears; only the first may pass.
    if (m_shown)
        return;
    m_shown = true;
    AppLifecycle::windowFirstShown(m_context);
}
