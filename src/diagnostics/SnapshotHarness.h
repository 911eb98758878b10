#pragma once

#include "chat/ChatMessage.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QSize>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class NotificationCenter;

// Renders every space of the main window, optionally the window at its minimum size, a chat
// holding a short conversation, and the About and Help sheets to PNG files, then quits. Runs
// only when NIMBREL_SNAPSHOT_DIR names a directory. It drives the interface through the application notifications alone
// and waits fixed delays for it to settle, and longer while a screen says it is busy (a
// chat loading its model); everything runs on the main thread.
//
// This part holds the sequence, the choice of image and the messages; the widget side
// provides a Host that finds windows and captures them.
namespace SnapshotHarness {

struct Settings
{
    QString directory;
    bool dark = false;     // NIMBREL_SNAPSHOT_APPEARANCE is exactly "dark"
    bool minimum = false;  // NIMBREL_SNAPSHOT_MIN is exactly "1"
    bool conversation = false; // NIMBREL_SNAPSHOT_CONVERSATION is exactly "1"

    // Nothing when NIMBREL_SNAPSHOT_DIR is absent or empty.
    static std::optional<Settings> fromEnvironment();
};

// The pauses that let the interface rebuild itself after each notification.
struct Delays
{
    std::chrono::milliseconds start{2500};
    std::chrono::milliseconds tab{1000};
    std::chrono::milliseconds minimumSize{1200};
    std::chrono::milliseconds afterMinimumSize{600};
    std::chrono::milliseconds sheet{1500};
    std::chrono::milliseconds endSheet{400};
    std::chrono::milliseconds afterSheet{600};
    // How long a capture waits at most for a busy screen, and how often it looks.
    std::chrono::milliseconds busyLimit{60000};
    std::chrono::milliseconds busyPoll{100};
};

// The canned exchange of "chat-conversation.png": a question with an attached file, a Markdown
// answer (paragraph, list, code block, table) with its statistics line, and a follow-up.
struct SampleConversation
{
    QList<ChatMessage> messages;
    QUuid answerId;
    QString statistics;
};
SampleConversation sampleConversation();

// Every line goes to standard output by default, already prefixed with "[snapshot] ".
using Printer = std::function<void(const QString &line)>;
Printer standardOutput();

// True when the sampled bytes of a capture are all within 5 of each other (a transparent
// or single-colour image), and for fewer than 65 bytes.
bool looksBlank(QByteArrayView pixels);

// One capture of a window: its pixel size, its raw pixel bytes and a way to encode it.
struct Image
{
    QSize size;
    QByteArray pixels;
    std::function<std::optional<QByteArray>()> encodePng;
};

// Writes the first usable candidate (the layer image, then the window image) to `path` as
// PNG and reports what happened. True when a file was written.
bool save(const QString &path, const std::optional<Image> &layer, const std::optional<Image> &window,
          const Printer &print);

// What the sequence needs from the interface.
class Host
{
public:
    virtual ~Host() = default;

    virtual void useDarkAppearance() = 0;
    // A screen is still getting ready (a model loading): captures wait for it.
    virtual bool busy() { return false; }
    virtual bool hasMainWindow() = 0;
    // Captures the main window to `path` (through save()).
    virtual void saveMainWindow(const QString &path) = 0;
    // Remembers the main window's frame and gives it its minimum content size.
    virtual void shrinkToMinimum() = 0;
    virtual void restoreFrame() = 0;
    // A chat is shown in "Mes modèles" (a model was opened).
    virtual bool hasChat() { return false; }
    // Shows a chat, opening the first installed model when none is; false when there is none.
    virtual bool openChat() { return false; }
    // Replaces the shown chat's conversation by a short canned exchange.
    virtual void showSampleConversation() {}
    // Captures the sheet shown over the main window; false when none is shown.
    virtual bool saveSheet(const QString &path) = 0;
    virtual bool hasSheet() = 0;
    virtual void endSheet() = 0;
    // One line per application window: « title », visibility, frame and class.
    virtual QStringList describeWindows() = 0;
    virtual void quit() = 0;
};

// Reads the environment; when snapshots are asked for, creates the directory, switches to
// the dark appearance if asked, and schedules the sequence. Returns at once.
void startIfRequested(NotificationCenter *notifications, const std::function<std::unique_ptr<Host>()> &makeHost);

// The whole sequence, from the first pause to quit().
QCoro::Task<> run(Settings settings, Delays delays, NotificationCenter *notifications, std::shared_ptr<Host> host,
                  Printer print);

} // namespace SnapshotHarness
