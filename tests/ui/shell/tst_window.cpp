// The real main window on a private X server, driven with the keyboard as a person drives it:
// the chat opens with the composer focused, Return sends, and the answer is checked where the
// user reads it, on the screen, while it streams and once it is finished, light and dark, from
// the minimum window to a maximised one.
#include "FakeEngine.h"
#include "TinyGguf.h"
#include "TinyEngine.h"
#include "XvfbDisplay.h"

#include "agents/AgentRunner.h"
#include "agents/AgentStore.h"
#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "core/NotificationCenter.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "skills/SkillStore.h"
#include "ui/chat/ChatControls.h"
#include "ui/chat/ChatSession.h"
#include "ui/chat/ChatView.h"
#include "ui/chat/MarkdownView.h"
#include "ui/chat/MessageBubble.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Theme.h"
#include "ui/shell/MainWindow.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QScreen>
#include <QTextDocument>

#include <cmath>
#include <memory>

namespace {

// What a person reads in a chat answer, in Markdown: a heading, a list, a code block, a table,
// a link and a word too long for any line.
const QString markdownAnswer = QStringLiteral(
    "Voici une réponse **structurée** avec un [lien vers la documentation](https://example.org/doc) "
    "et assez de texte pour passer à la ligne dans la bulle.\n\n"
    "## Plan de la présentation\n\n"
    "- Introduction sur la vie privée\n- Les modèles locaux\n- Conclusion\n\n"
    "```python\ndef bonjour():\n    return \"Bonjour\"\n```\n\n"
    "| Étape | Durée |\n|---|---|\n| Accueil | 5 min |\n| Démonstration | 10 min |\n\n"
    "Motsanslimitesquinefinissentjamaisetquidoiventquandmêmesecouperproprementdanslabulledelaréponse.");

// Pixels that stand out from the most common colour of `image` (the surface behind the text).
struct Ink
{
    QSet<int> rows;
    QRect bounds;
    qsizetype count = 0;
};

Ink inkOf(const QImage &source, int threshold)
{
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    QHash<QRgb, int> histogram;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++histogram[image.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    for (auto it = histogram.cbegin(); it != histogram.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    Ink ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            const int difference = std::max({std::abs(qRed(pixel) - qRed(background)),
                                              std::abs(qGreen(pixel) - qGreen(background)),
                                              std::abs(qBlue(pixel) - qBlue(background)),
                                              std::abs(qAlpha(pixel) - qAlpha(background))});
            if (difference > threshold) {
                ink.rows.insert(y);
                ink.bounds |= QRect(x, y, 1, 1);
                ++ink.count;
            }
        }
    return ink;
}

// Empty when the screen shows `view`'s whole text: the view is as big as its document laid out
// at the width it wraps at, and the screen's text pixels cover a reference rendering's.
QString paintedFailure(MarkdownView *view)
{
    if (!view->isVisible())
        return QStringLiteral("the answer's text view is hidden");
    std::unique_ptr<QTextDocument> reference(view->document()->clone());
    reference->setDocumentMargin(view->document()->documentMargin());
    reference->setDefaultFont(view->font());
    reference->setTextWidth(view->lineWrapColumnOrWidth());
    const QSize laidOut(int(std::ceil(reference->idealWidth())),
                        int(std::ceil(reference->documentLayout()->documentSize().height())));
    if (view->width() + 1 < std::min(laidOut.width(), view->lineWrapColumnOrWidth())
        || view->height() + 1 < laidOut.height())
        return QStringLiteral("view %1×%2 for a text laid out in %3×%4")
            .arg(view->width())
            .arg(view->height())
            .arg(laidOut.width())
            .arg(laidOut.height());
    if (view->visibleRegion().boundingRect() != view->rect())
        return QStringLiteral("the text is partly hidden: visible %1 of %2×%3")
            .arg(QDebug::toString(view->visibleRegion().boundingRect()))
            .arg(view->width())
            .arg(view->height());

    QImage expected(view->size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::transparent);
    {
        QPainter painter(&expected);
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette = view->palette();
        reference->documentLayout()->draw(&painter, context);
    }
    QWidget *window = view->window();
    const QPoint at = view->mapTo(window, QPoint(0, 0));
    const QImage shot = window->screen()
                            ->grabWindow(window->winId(), at.x(), at.y(), view->width(), view->height())
                            .toImage();
    const Ink want = inkOf(expected, 0);
    const Ink got = inkOf(shot, 48);
    if (want.count == 0)
        return QStringLiteral("nothing to draw");
    const qsizetype rowsShown = (want.rows & got.rows).size();
    if (rowsShown < want.rows.size() * 9 / 10 || got.count < want.count / 3
        || got.bounds.right() < want.bounds.right() * 8 / 10)
        return QStringLiteral("the screen shows %1 of %2 text rows, %3 of %4 text pixels, up to x=%5 of %6")
            .arg(rowsShown)
            .arg(want.rows.size())
            .arg(got.count)
            .arg(want.count)
            .arg(got.bounds.right())
            .arg(want.bounds.right());
    return {};
}

// The shared objects of the application, as its entry creates them, over `config`.
struct Application
{
    explicit Application(const EngineConfig &config)
        : engine(config)
    {
    }

    ModelStore store;
    EngineManager engine;
    SkillStore skills;
    AgentStore agents;
    AgentRunner runner;
    NotificationCenter notifications;
    ResourceGovernor resources;
    AppContext context{.store = &store,
                       .engine = &engine,
                       .skills = &skills,
                       .agents = &agents,
                       .runner = &runner,
                       .resources = &resources,
                       .notifications = &notifications};
};

void registerModel(const LocalModel &model)
{
    QFile registry(AppPaths::registryURL());
    QVERIFY(registry.open(QIODevice::WriteOnly));
    registry.write(QJsonDocument(QJsonArray{model.toJson()}).toJson(QJsonDocument::Compact));
}

// Keys as the window system delivers them: to the window, then to its focused widget.
void type(QWidget *window, const QString &text)
{
    for (const char c : text.toLatin1())
        QTest::keyClick(window->windowHandle(), c);
}

void press(QWidget *window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(window->windowHandle(), key, modifiers);
}

// Shows `window` at `size` with the first installed model's chat (NIMBREL_OPEN_FIRST_MODEL),
// waits for the model, and checks that the first keystrokes will go to the message.
void openChat(MainWindow &window, QSize size, int loadTimeout, ChatView **chat)
{
    window.resize(size);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    *chat = window.findChild<ChatView *>();
    QVERIFY(*chat);
    QTRY_COMPARE_WITH_TIMEOUT((*chat)->session()->phase(), ChatSession::Phase::Loaded, loadTimeout);
    QTRY_COMPARE(QApplication::focusWidget(), (*chat)->field());
}

MarkdownView *answerView(ChatView *chat)
{
    const QList<MessageBubble *> bubbles = chat->bubbles();
    return bubbles.isEmpty() || bubbles.last()->isUser() ? nullptr : bubbles.last()->findChild<MarkdownView *>();
}

} // namespace

class TestWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { qputenv("NIMBREL_OPEN_FIRST_MODEL", "1"); }

    void cleanup()
    {
        Theme::setAppearance(Appearance::Light);
        TestSupport::clearSupportDirectory();
    }

    void streamedAnswerIsPainted_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("checkpoints"); // looked at while the answer streams
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QSize>("size");
        QTest::newRow("one line") << QStringLiteral("Bonjour ! Je suis un petit modèle local.")
                                  << QStringList{QStringLiteral("Bonjour !")} << false << MainWindow::preferredSize;
        const QStringList checkpoints{QStringLiteral("Voici une"), QStringLiteral("Introduction"),
                                      QStringLiteral("def bonjour")};
        QTest::newRow("markdown") << markdownAnswer << checkpoints << false << MainWindow::preferredSize;
        QTest::newRow("markdown, dark, minimum window")
            << markdownAnswer << checkpoints << true << MainWindow::minimumContentSize;
    }

    void streamedAnswerIsPainted()
    {
        QFETCH(QString, answer);
        QFETCH(QStringList, checkpoints);
        QFETCH(bool, dark);
        QFETCH(QSize, size);
        Theme::setAppearance(dark ? Appearance::Dark : Appearance::Light);
        FakeEngine fake;
        fake.set("FAKE_LLAMA_REPLY", answer.toUtf8());
        fake.set("FAKE_LLAMA_CHUNK_DELAY_MS", "100");
        registerModel(FakeEngine::makeModel());
        Application app(fake.config());
        MainWindow window(app.context);
        ChatView *chat = nullptr;
        openChat(window, size, 10000, &chat);
        if (QTest::currentTestFailed())
            return;

        type(&window, QStringLiteral("Un plan"));
        press(&window, Qt::Key_Return, Qt::ShiftModifier);
        type(&window, QStringLiteral("en Markdown"));
        QCOMPARE(chat->session()->input(), QStringLiteral("Un plan\nen Markdown"));
        press(&window, Qt::Key_Return);
        QVERIFY(chat->session()->isGenerating());
        QCOMPARE(chat->session()->messages().first().content, QStringLiteral("Un plan\nen Markdown"));
        QCOMPARE(QApplication::focusWidget(), chat->field());
        // Return while the answer streams neither sends nor stops it.
        type(&window, QStringLiteral("suite"));
        press(&window, Qt::Key_Return);
        QVERIFY(chat->session()->isGenerating());
        QCOMPARE(chat->session()->messages().size(), 2);

        // While it streams: its first words, a few paragraphs in, then with the code block open.
        QString failure;
        for (const QString &reached : checkpoints) {
            QTRY_VERIFY_WITH_TIMEOUT(chat->session()->messages().last().content.contains(reached), 10000);
            QVERIFY(chat->session()->isGenerating());
            QTRY_VERIFY2_WITH_TIMEOUT(answerView(chat) && (failure = paintedFailure(answerView(chat))).isEmpty(),
                                      qPrintable(failure), 3000);
        }

        QTRY_VERIFY_WITH_TIMEOUT(!chat->session()->isGenerating(), 20000);
        QCOMPARE(chat->session()->messages().last().content, answer);
        QTRY_VERIFY2_WITH_TIMEOUT((failure = paintedFailure(answerView(chat))).isEmpty(), qPrintable(failure), 3000);

        // Another space and back, then the whole screen (as maximised; no window manager
        // runs here to honour the request itself): still drawn whole.
        press(&window, Qt::Key_2, Qt::ControlModifier);
        QTRY_VERIFY(!chat->isVisible());
        press(&window, Qt::Key_1, Qt::ControlModifier);
        QTRY_VERIFY(chat->isVisible());
        QTRY_VERIFY2_WITH_TIMEOUT((failure = paintedFailure(answerView(chat))).isEmpty(), qPrintable(failure), 3000);
        window.setGeometry(window.screen()->availableGeometry());
        QTRY_VERIFY(window.width() > size.width());
        QTRY_VERIFY2_WITH_TIMEOUT((failure = paintedFailure(answerView(chat))).isEmpty(), qPrintable(failure), 3000);

        // The copy button says it copied.
        NimbrelButton *copy = chat->bubbles().last()->copyButton();
        copy->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), answer.trimmed());
        QCOMPARE(copy->symbol(), QStringLiteral("checkmark"));
        QTRY_COMPARE_WITH_TIMEOUT(copy->symbol(), QStringLiteral("doc.on.doc"), 3000);
    }

    // The tiny model on the real engine, as in a new user's first trial.
    void tinyModelAnswerIsPainted()
    {
        const QString server = qEnvironmentVariable("NIMBREL_LLAMA_SERVER");
        if (server.isEmpty())
            QSKIP("NIMBREL_LLAMA_SERVER is not set: run through ./nimbrel test, which builds the engine");
        const TinyEngine carried(server);
        QVERIFY(carried.ready);
        registerModel(carried.model);
        Application app(carried.config);
        MainWindow window(app.context);
        ChatView *chat = nullptr;
        openChat(window, MainWindow::preferredSize, 60000, &chat);
        if (QTest::currentTestFailed())
            return;

        type(&window, QStringLiteral("Bonjour"));
        press(&window, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!chat->session()->isGenerating(), 60000);
        QCOMPARE(chat->session()->messages().last().content, TinyGguf::expectedReply());
        QString failure;
        QTRY_VERIFY2_WITH_TIMEOUT((failure = paintedFailure(answerView(chat))).isEmpty(), qPrintable(failure), 3000);

        // The model's answer begins with a space; what is copied does not.
        chat->bubbles().last()->copyButton()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), TinyGguf::expectedReply().trimmed());
        app.engine.stop();
    }
};

NIMBREL_TEST_X11_MAIN(TestWindow)
#include "tst_window.moc"
