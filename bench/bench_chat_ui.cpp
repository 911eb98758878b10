// The chat screen under load, through the real ChatView and the stand-in server: a
// conversation of 200 earlier messages (Markdown with code blocks), then answers of 5 000
// streamed fragments. Reports the main thread's cost per fragment (handling and repaint) at
// the start and at the end of the stream, the 99th percentile of main-thread stalls while it
// streams, the memory the 200 messages take, the time the context fitting takes on them,
// and the CPU used by the idle window afterwards. Then a kept conversation of 1 000
// messages is opened from disk: the time it takes, and the same stream figures under it.
#include "BenchSupport.h"
#include "FakeEngine.h"

#include "chat/ChatSettings.h"
#include "chat/ContextWindow.h"
#include "chat/ConversationArchive.h"
#include "engine/ResourceGovernor.h"
#include "skills/SkillStore.h"
#include "ui/chat/ChatSession.h"
#include "ui/chat/ChatView.h"

#include <QApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

constexpr int earlierRounds = 100; // 200 messages
constexpr int keptMessages = 1000;
constexpr int fragments = 5000;
constexpr int window = 1000;

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QString markdownAnswer(int round)
{
    return QStringLiteral("## Réponse %1\n\nVoici une explication avec **du gras**, de l'*italique* et `du code`.\n\n"
                          "- premier point\n- second point\n\n```cpp\nint carre(int x)\n{\n    return x * x;\n}\n```\n\n"
                          "Et une conclusion qui tient sur deux lignes dans la bulle, pour que la mise en page "
                          "travaille un peu.")
        .arg(round);
}

QString streamedAnswer()
{
    QStringList words;
    for (int i = 0; i < fragments; ++i) {
        if (i % 120 == 119)
            words << QStringLiteral("fin.\n\n```\ncode ligne\n```\n\nSuite");
        else if (i % 40 == 39)
            words << QStringLiteral("phrase.\n\n-");
        else
            words << QStringLiteral("mot%1").arg(i);
    }
    return words.join(QLatin1Char(' '));
}

} // namespace

int main(int argc, char **argv)
{
    // The offscreen platform says this for every fixed-size widget made before its parent.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (!message.contains(QLatin1String("propagateSizeHints")) && type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    qputenv("XDG_DATA_HOME", QTemporaryDir().path().toUtf8());
    QApplication app(argc, argv);
    FakeEngine fake;
    QTemporaryDir scratch;
    QJsonArray replies;
    for (int round = 0; round < earlierRounds; ++round)
        replies.append(QJsonObject{{"reply", markdownAnswer(round)}, {"delayMs", 0}});
    // Twice: once for the cost per fragment, once for the stalls, measured apart so that the
    // 1 ms timer that finds the stalls does not weigh on the cost.
    for (int stream = 0; stream < 4; ++stream)
        replies.append(QJsonObject{{"reply", streamedAnswer()}, {"delayMs", 1}});
    const QString repliesFile = scratch.filePath(QStringLiteral("replies.json"));
    QFile file(repliesFile);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(QJsonDocument(replies).toJson(QJsonDocument::Compact));
    file.close();
    fake.set("FAKE_LLAMA_REPLIES_FILE", repliesFile.toUtf8());
    fake.set("FAKE_LLAMA_REQUEST_FILE", QByteArray()); // the history grows; do not record it

    EngineManager engine(fake.config());
    SkillStore skills;
    ResourceGovernor resources;
    const AppContext context{.engine = &engine, .skills = &skills, .resources = &resources};
    ChatView view(FakeEngine::makeModel(), context);
    view.resize(1100, 760);
    view.show();
    ChatSession *session = view.session();
    if (!QTest::qWaitFor([&] { return session->phase() == ChatSession::Phase::Loaded; }, 20000)) {
        std::fprintf(stderr, "the model did not load\n");
        return 1;
    }

    const qint64 before = Bench::residentBytes();
    for (int round = 0; round < earlierRounds; ++round) {
        session->setInput(QStringLiteral("Question %1 : peux-tu m'expliquer ?").arg(round));
        session->submit();
        if (!QTest::qWaitFor([&] { return !session->isGenerating(); }, 20000))
            return 1;
    }
    QTest::qWait(200);
    const qint64 after = Bench::residentBytes();

    // Streams one long answer, waiting in an event loop that ends with it: QTest::qWaitFor
    // would sleep 10 ms between its looks, and those sleeps would be measured as stalls.
    const auto streamAnswer = [&] {
        session->setInput(QStringLiteral("Écris-moi un long texte."));
        session->submit();
        QEventLoop streaming;
        QObject::connect(session, &ChatSession::generatingChanged, &streaming, [&] {
            if (!session->isGenerating())
                streaming.quit();
        });
        QTimer::singleShot(120000, &streaming, [&] { streaming.exit(1); });
        const bool done = !session->isGenerating() || streaming.exec() == 0;
        QTest::qWait(100);
        return done;
    };

    // Fitting the 200 messages to the context: past its limit, so the server counts them.
    QList<ChatMessage> history = session->messages();
    QElapsedTimer fitClock;
    fitClock.start();
    const std::optional<int> counted =
        QCoro::waitFor(ContextWindow::count(history, *engine.chatURL(), engine.apiKey()));
    const double fitMs = fitClock.nsecsElapsed() / 1e6;

    struct StreamFigures
    {
        size_t fragments = 0;
        double first = 0;
        double last = 0;
        double p99 = 0;
    };
    const auto measureStream = [&]() -> std::optional<StreamFigures> {
        // Fragments as the screen receives them, with the main thread's CPU time at each.
        std::vector<double> cpuAtFragment;
        cpuAtFragment.reserve(fragments + 16);
        const QMetaObject::Connection fragmentClock = QObject::connect(
            session, &ChatSession::messageChanged, &app, [&] { cpuAtFragment.push_back(threadCpuSeconds()); });
        if (!streamAnswer())
            return std::nullopt;
        QObject::disconnect(fragmentClock);

        // Stalls: gaps between the ticks of a 1 ms timer on the main thread.
        std::vector<double> gaps;
        QElapsedTimer tickClock;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
            gaps.push_back(tickClock.nsecsElapsed() / 1e6);
            tickClock.restart();
        });
        tickClock.start();
        ticker.start();
        const bool streamed = streamAnswer();
        ticker.stop();
        if (!streamed)
            return std::nullopt;

        const auto perFragment = [&](size_t from) {
            if (cpuAtFragment.size() < from + window + 1)
                return 0.0;
            return (cpuAtFragment[from + window] - cpuAtFragment[from]) / window * 1e3;
        };
        StreamFigures figures;
        figures.fragments = cpuAtFragment.size();
        figures.first = perFragment(0);
        figures.last = cpuAtFragment.size() > window ? perFragment(cpuAtFragment.size() - window - 1) : 0.0;
        std::sort(gaps.begin(), gaps.end());
        figures.p99 = gaps.empty() ? 0.0 : gaps[size_t(double(gaps.size() - 1) * 0.99)];
        return figures;
    };
    const auto report = [](const char *label, const StreamFigures &figures) {
        std::printf("chat_ui: %s: %zu fragments received\n", label, figures.fragments);
        std::printf("chat_ui: %s: cost per fragment, first %d: %.3f ms, last %d: %.3f ms (ratio %.2f, goal <= 1.2)\n",
                    label, window, figures.first, window, figures.last, figures.first > 0 ? figures.last / figures.first : 0.0);
        std::printf("chat_ui: %s: main-thread stall p99 while streaming: %.1f ms (goal <= 16 ms)\n", label, figures.p99);
    };

    const std::optional<StreamFigures> live = measureStream();
    if (!live)
        return 1;

    // The idle window with its model loaded.
    const double idleStart = processCpuSeconds();
    QTest::qWait(10000);
    const double idleCpu = (processCpuSeconds() - idleStart) / 10.0 * 100.0;

    report("200 messages", *live);
    std::printf("chat_ui: memory for %d earlier messages: %.1f MiB (goal < 40 MiB)\n", 2 * earlierRounds,
                Bench::mebibytes(after - before));
    std::printf("chat_ui: context fitting, exact count of %d messages (%d tokens): %.1f ms (goal <= 20 ms)\n",
                int(history.size()), counted.value_or(-1), fitMs);
    std::printf("chat_ui: idle window CPU over 10 s: %.2f %% of one core (goal < 1 %%)\n", idleCpu);

    // A kept conversation of 1 000 messages, opened from disk.
    ChatSettings::setKeepsConversations(true);
    KeptConversation kept;
    for (int i = 0; i < keptMessages / 2; ++i)
        kept.messages << ChatMessage::user(QStringLiteral("Question %1 : peux-tu m'expliquer ?").arg(i))
                      << ChatMessage::assistant(markdownAnswer(i));
    ConversationArchive::save(FakeEngine::makeModel().id, kept);
    QElapsedTimer openClock;
    openClock.start();
    session->openConversation(kept.id);
    QCoreApplication::processEvents();
    const double openMs = openClock.nsecsElapsed() / 1e6;
    if (session->messages().size() != keptMessages)
        return 1;
    std::printf("chat_ui: opening a kept conversation of %d messages: %.0f ms (goal <= 300 ms)\n", keptMessages, openMs);
    const std::optional<StreamFigures> underKept = measureStream();
    if (!underKept)
        return 1;
    report("1 000 messages", *underKept);
    engine.stop();
    return 0;
}
