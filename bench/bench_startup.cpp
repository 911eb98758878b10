// Start-up of the application, offscreen: time from launching the process to the main
// window's first complete paint, and resident memory once the window is shown. The program
// launches itself as a child several times (the child builds the window exactly as the
// application entry does) and prints the median and the spread.
// Goal: first paint < 400 ms, RSS < 120 MiB.
#include "BenchSupport.h"

#include "catalogue/ModelStore.h"
#include "core/AppContext.h"
#include "core/NotificationCenter.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "app/AppStartup.h"
#include "ui/shell/MainWindow.h"

#include <QApplication>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

constexpr int runs = 7;
constexpr double paintGoalMs = 400.0;
constexpr double memoryGoalMiB = 120.0;

qint64 monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Reports the moment the first frame of `window` is complete.
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(QWidget *window)
        : m_window(window)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            // Queued: runs once the whole paint pass (every child) has finished.
            QTimer::singleShot(0, this, [] {
                const qint64 painted = monotonicNs();
                std::printf("paint %lld\n", static_cast<long long>(painted));
                std::printf("rss %lld\n", static_cast<long long>(Bench::residentBytes()));
                std::fflush(stdout);
                QCoreApplication::quit();
            });
        }
        return false;
    }

private:
    QPointer<QWidget> m_window;
    bool m_seen = false;
};

int child(int argc, char **argv)
{
    // The same steps as the application entry.
    QApplication app(argc, argv);
    AppStartup::prepare(app);
    ModelStore store;
    EngineManager engine;
    NotificationCenter notifications;
    const AppContext context{
        .store = &store,
        .engine = &engine,
        .resources = &ResourceGovernor::shared(),
        .notifications = &notifications,
    };
    MainWindow window(context);
    FirstPaint probe(&window);
    window.show();
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--child") == 0)
        return child(argc, argv);

    QCoreApplication app(argc, argv);
    QTemporaryDir data;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
    // The engine fetch that start-up begins must not leave the machine.
    environment.insert(QStringLiteral("NIMBREL_ENGINE_BASE_URL"), QStringLiteral("http://127.0.0.1:9"));
    for (const char *name : {"NIMBREL_SNAPSHOT_DIR", "NIMBREL_SMOKE_MODEL", "NIMBREL_TAB"})
        environment.remove(QString::fromLatin1(name));

    std::vector<double> paintMs;
    std::vector<double> memoryMiB;
    for (int run = 0; run < runs; ++run) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const qint64 launched = monotonicNs();
        process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
        if (!process.waitForFinished(60000)) {
            std::fprintf(stderr, "bench_startup: the child did not finish\n");
            return 1;
        }
        qint64 painted = 0;
        qint64 resident = 0;
        for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
            if (line.startsWith("paint "))
                painted = line.mid(6).toLongLong();
            else if (line.startsWith("rss "))
                resident = line.mid(4).toLongLong();
        }
        if (!painted) {
            std::fprintf(stderr, "bench_startup: no first paint reported\n");
            return 1;
        }
        paintMs.push_back(double(painted - launched) / 1e6);
        memoryMiB.push_back(Bench::mebibytes(resident));
    }

    const double paint = Bench::median(paintMs);
    const double memory = Bench::median(memoryMiB);
    std::printf("startup (offscreen, %d runs): first paint median %.0f ms (min %.0f, max %.0f), goal < %.0f ms: %s\n",
                runs, paint, *std::min_element(paintMs.begin(), paintMs.end()),
                *std::max_element(paintMs.begin(), paintMs.end()), paintGoalMs, paint < paintGoalMs ? "ok" : "MISSED");
    std::printf("startup: resident memory with the window shown median %.1f MiB (max %.1f), goal < %.0f MiB: %s\n",
                memory, *std::max_element(memoryMiB.begin(), memoryMiB.end()), memoryGoalMiB,
                memory < memoryGoalMiB ? "ok" : "MISSED");
    return 0;
}
