/*
 * Lets the snapshot harness drive the running interface: it finds the window, brings up a chat or
 * the sample conversation, and captures the window or its open sheet. A capture is taken twice, by
 * rendering the widget and from the screen, and imageOf() converts both for saving. Widgets are
 * looked up afresh on each call, so a missing one gives false or no action; only shrinkToMinimum()
 * and restoreFrame() share remembered state.
 */
#include "ui/shell/SnapshotCapture.h"

#include "ui/chat/ChatSession.h"
#include "ui/chat/ChatView.h"
#include "ui/library/LibraryModel.h"
#include "ui/library/LibraryView.h"
#include "ui/shell/MainWindow.h"
#include "ui/shell/RootView.h"
#include "ui/shell/SheetOverlay.h"
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QBuffer>
#include <QDebug>
#include <QImage>
#include <QLayout>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QWidget>

namespace SnapshotCapture {

QWidget *mainWindow()
{
    QWidget *firstVisible = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible())
            continue;
        // A titled window wins even when it comes after other visible ones, so the fallback is
        // returned only once the loop has ended.
        if (widget->windowTitle() == QLatin1String("Nimbrel"))
            return widget;
        if (!firstVisible)
            firstVisible = widget;
    }
    return firstVisible;
}

} // namespace SnapshotCapture

namespace {

std::optional<SnapshotHarness::Image> imageOf(const QImage &captured)
{
    if (captured.isNull())
        return std::nullopt;
    // With four bytes per pixel the rows carry no padding, so the buffer is exactly width × height
    // × 4 bytes: 100 × 50 pixels give 20000.
    const QImage image = captured.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    SnapshotHarness::Image result;
    result.size = image.size();
    result.pixels = QByteArray(reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes());
    // The lambda holds its own reference to the image, so encoding can wait until it is called,
    // even after imageOf() has returned.
    result.encodePng = [image]() -> std::optional<QByteArray> {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG"))
            return std::nullopt;
        return png;
    };
    return result;
}

// The window server's copy of part of a window (all of it when `area` is empty).
QImage windowImage(QWidget *window, const QRect &area = {})
{
    QScreen *screen = window->screen();
    // Without a screen or a native window there is nothing to copy; the null image then becomes
    // nullopt in imageOf().
    if (!screen || !window->windowHandle())
        return {};
    const QRect rect = area.isEmpty() ? QRect(QPoint(0, 0), window->size()) : area;
    return screen->grabWindow(window->winId(), rect.x(), rect.y(), rect.width(), rect.height()).toImage();
}

LibraryView *libraryOf(QWidget *window)
{
    return window ? window->findChild<LibraryView *>() : nullptr;
}

// Null when the library's detail pane shows something other than a chat, or when there is no
// library.
ChatView *shownChat()
{
    LibraryView *library = libraryOf(SnapshotCapture::mainWindow());
    return library ? qobject_cast<ChatView *>(library->detail()) : nullptr;
}

RootView *rootOf(QWidget *window)
{
    return window ? window->findChild<RootView *>() : nullptr;
}

class WidgetHost : public SnapshotHarness::Host
{
public:
    void useDarkAppearance() override { Theme::setAppearance(Appearance::Dark); }

    bool hasMainWindow() override { return SnapshotCapture::mainWindow() != nullptr; }

    bool busy() override
    {
        QWidget *window = SnapshotCapture::mainWindow();
        if (!window)
            return false;
        // Searches the window's descendants, not the window itself; a widget without the property
        // reads as false and a hidden one does not count.
        const QList<QWidget *> widgets = window->findChildren<QWidget *>();
        return std::any_of(widgets.begin(), widgets.end(), [](const QWidget *widget) {
            return widget->isVisible() && widget->property("nimbrelBusy").toBool();
        });
    }

    void saveMainWindow(const QString &path) override
    {
        QWidget *window = SnapshotCapture::mainWindow();
        if (!window)
            return;
        // Style and layout are settled first, so the grab does not catch sizes from before a
        // pending layout.
        window->ensurePolished();
        if (window->layout())
            window->layout()->activate();
        const QImage layer = window->grab().toImage();
        SnapshotHarness::save(path, imageOf(layer), imageOf(windowImage(window)), SnapshotHarness::standardOutput());
    }

    void shrinkToMinimum() override
    {
        QWidget *window = SnapshotCapture::mainWindow();
        if (!window)
            return;
        m_window = window;
        m_frame = window->geometry();
        window->resize(MainWindow::minimumContentSize);
    }

    void restoreFrame() override
    {
        // Does nothing if no window was shrunk or if it has been deleted since.
        if (m_window) {
            m_window->setGeometry(m_frame);
            m_window->update();
        }
    }

    bool hasChat() override { return shownChat() != nullptr; }

    bool openChat() override
    {
        LibraryView *library = libraryOf(SnapshotCapture::mainWindow());
        // An existing selection is kept; the return value depends on the pane shown afterwards,
        // not on this call.
        if (library && !library->model()->selectedModel())
            library->model()->openFirstIfRequested(QStringLiteral("1"));
        return shownChat() != nullptr;
    }

    void showSampleConversation() override
    {
        if (ChatView *chat = shownChat()) {
            const SnapshotHarness::SampleConversation sample = SnapshotHarness::sampleConversation();
            chat->session()->showConversation(sample.messages, {{sample.answerId, sample.statistics}});
        }
    }

    bool saveSheet(const QString &path) override
    {
        QWidget *window = SnapshotCapture::mainWindow();
        RootView *root = rootOf(window);
        // card() is null once a sheet starts closing, so a sheet fading out is not saved.
        QWidget *card = root ? root->sheets()->card() : nullptr;
        if (!card)
            return false;
        const QImage layer = card->grab().toImage();
        // grabWindow() takes coordinates relative to the window, so the card's corner is mapped
        // from its own system.
        const QRect area(card->mapTo(window, QPoint(0, 0)), card->size());
        SnapshotHarness::save(path, imageOf(layer), imageOf(windowImage(window, area)),
                              SnapshotHarness::standardOutput());
        return true;
    }

    bool hasSheet() override
    {
        RootView *root = rootOf(SnapshotCapture::mainWindow());
        return root && root->sheets()->isOpen();
    }

    void endSheet() override
    {
        if (RootView *root = rootOf(SnapshotCapture::mainWindow()))
            root->setAuxiliary(std::nullopt);
    }

    QStringList describeWindows() override
    {
        QStringList lines;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            QString frame;
            // The temporary QDebug is destroyed at the end of this statement, so `frame` is
            // complete before it is used below.
            QDebug(&frame).nospace() << widget->frameGeometry();
            lines.append(QStringLiteral("window « %1 » visible=%2 frame=%3 class=%4")
                             .arg(widget->windowTitle(), widget->isVisible() ? QStringLiteral("true")
                                                                             : QStringLiteral("false"),
                                  frame, QString::fromLatin1(widget->metaObject()->className())));
        }
        return lines;
    }

    void quit() override
    {
        // Queued, so the caller returns before the event loop handles the quit.
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }

private:
    QPointer<QWidget> m_window;
    QRect m_frame;
};

} // namespace

std::unique_ptr<SnapshotHarness::Host> makeSnapshotHost()
{
    return std::make_unique<WidgetHost>();
}
