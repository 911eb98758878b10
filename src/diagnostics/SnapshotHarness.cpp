/*
 * Drives the interface through a fixed series of screens and has each one captured as a PNG,
 * logging progress line by line. startIfRequested turns the environment into Settings, prepares
 * the directory and the Host, then launches run as a coroutine on the event loop. run changes
 * screens by posting notifications, waits on timers or through settle, and asks the Host to
 * capture. save serves those captures: it picks a usable image, encodes it and writes it. The Host
 * is shared between run and settle, so it outlives every pause.
 */
#include "diagnostics/SnapshotHarness.h"

#include "core/NotificationCenter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <QCoroTimer>

#include <algorithm>
#include <cstdio>

namespace SnapshotHarness {

namespace {

const QString prefix = QStringLiteral("[snapshot] ");

QString sizeText(const std::optional<Image> &image)
{
    if (!image)
        return QStringLiteral("nil");
    return QStringLiteral("%1x%2").arg(image->size.width()).arg(image->size.height());
}

// The pause after a screen change, longer while a screen says it is busy.
QCoro::Task<> settle(Delays delays, std::shared_ptr<Host> host)
{
    // The fixed pause comes first so that the screen can react to the notification before busy()
    // is asked. The loop then adds up its own pauses, not clock time: with the default delays it
    // polls at most 600 times, about 61 s in all, after which the capture goes ahead even if the
    // screen is still busy. busyPoll must be above zero for the limit to be reached.
    co_await QCoro::sleepFor(delays.tab);
    for (auto waited = std::chrono::milliseconds(0); waited < delays.busyLimit && host->busy(); waited += delays.busyPoll)
        co_await QCoro::sleepFor(delays.busyPoll);
}

} // namespace

std::optional<Settings> Settings::fromEnvironment()
{
    // An unset variable reads as an empty string, so one test covers both cases.
    const QString directory = qEnvironmentVariable("NIMBREL_SNAPSHOT_DIR");
    if (directory.isEmpty())
        return std::nullopt;
    Settings settings;
    settings.directory = directory;
    settings.dark = qEnvironmentVariable("NIMBREL_SNAPSHOT_APPEARANCE") == QLatin1String("dark");
    settings.minimum = qEnvironmentVariable("NIMBREL_SNAPSHOT_MIN") == QLatin1String("1");
    settings.conversation = qEnvironmentVariable("NIMBREL_SNAPSHOT_CONVERSATION") == QLatin1String("1");
    return settings;
}

SampleConversation sampleConversation()
{
    SampleConversation sample;
    sample.messages.append(ChatMessage::user(
        QStringLiteral("Peux-tu résumer ce rapport et me donner un exemple pour trier les ventes ?"),
        {ChatAttachment(QDir::home().filePath(QStringLiteral("Documents/Rapport trimestriel.pdf")))}));
    ChatMessage answer = ChatMessage::assistant(QStringLiteral(
        "Voici l'essentiel du **rapport trimestriel** :\n\n"
        "- Les ventes progressent de *12 %* sur le trimestre.\n"
        "- Les coûts logistiques restent stables.\n"
        "- Deux régions dépassent leurs objectifs.\n\n"
        "Pour trier les ventes par montant décroissant :\n\n"
        "```python\nventes.sort(key=lambda v: v.montant, reverse=True)\n```\n\n"
        "| Région | Ventes | Évolution |\n|---|---|---|\n| Nord | 1,2 M€ | +15 % |\n| Sud | 0,9 M€ | +8 % |\n\n"
        "Je peux aussi en faire un tableau plus détaillé."));
    // Kept so that the statistics line can be tied to the answer rather than to either user
    // message.
    sample.answerId = answer.id;
    sample.messages.append(answer);
    sample.messages.append(ChatMessage::user(QStringLiteral("Merci ! Ajoute la région Est au tableau.")));
    sample.statistics = QStringLiteral("38,6 jetons/s · 142 jetons");
    return sample;
}

Printer standardOutput()
{
    return [](const QString &line) {
        std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
        // Flushed after each line, because stdout is block-buffered when redirected to a file or a
        // pipe and the log would otherwise lag behind the run.
        std::fflush(stdout);
    };
}

bool looksBlank(QByteArrayView pixels)
{
    const qsizetype count = pixels.size();
    if (count < 65)
        return true;
    // Every 4th byte of a small image, about 4096 evenly spaced bytes of a large one.
    const qsizetype step = count < 16384 ? 4 : count / 4096;
    // The bounds start reversed so that the first sampled byte sets both. The size check above
    // guarantees at least one sample. For 1,920,000 bytes the step is 468, which gives 4103
    // samples.
    uchar lowest = 255;
    uchar highest = 0;
    for (qsizetype i = 0; i < count; i += step) {
        const uchar byte = uchar(pixels[i]);
        lowest = std::min(lowest, byte);
        highest = std::max(highest, byte);
    }
    // Samples from 250 to 255 count as blank, while 249 to 255 do not.
    return highest - lowest <= 5;
}

bool save(const QString &path, const std::optional<Image> &layer, const std::optional<Image> &window,
          const Printer &print)
{
    const QString fileName = QFileInfo(path).fileName();
    // Both sizes are logged before the choice, so a failed capture still shows which images
    // existed.
    print(prefix + fileName + QStringLiteral(" layer=") + sizeText(layer) + QStringLiteral(" window=")
          + sizeText(window));

    const Image *chosen = nullptr;
    // Order is preference: the window image is used only when the layer image is missing or blank.
    // `chosen` points into the caller's optional, so no pixels are copied.
    for (const std::optional<Image> *candidate : {&layer, &window}) {
        if (*candidate && !looksBlank((*candidate)->pixels)) {
            chosen = &**candidate;
            break;
        }
    }
    if (!chosen) {
        print(prefix + QStringLiteral("échec de rendu : ") + fileName);
        return false;
    }

    // Calling an empty std::function throws, so a missing encoder is treated as a failed encoding.
    const std::optional<QByteArray> png = chosen->encodePng ? chosen->encodePng() : std::nullopt;
    if (!png || png->isEmpty()) {
        print(prefix + QStringLiteral("échec d'encodage : ") + fileName);
        return false;
    }
    QFile file(path);
    // A short write counts as a failure too, hence the comparison with the full PNG size.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(*png) != png->size()) {
        print(prefix + QStringLiteral("erreur d'écriture : ") + file.errorString());
        return false;
    }
    file.close();
    print(prefix + QStringLiteral("écrit ") + QFileInfo(path).absoluteFilePath()
          + QStringLiteral(" %1x%2").arg(chosen->size.width()).arg(chosen->size.height()));
    return true;
}

QCoro::Task<> run(Settings settings, Delays delays, NotificationCenter *notificationCenter, std::shared_ptr<Host> host,
                  Printer print)
{
    // The sequence outlasts the call that started it. If the notification center is destroyed
    // during a pause, the pointer becomes null and posts are skipped while the sequence runs on to
    // quit().
    QPointer<NotificationCenter> notifications(notificationCenter);
    const QDir directory(settings.directory);
    const auto post = [&](const QString &name, const QVariant &object = {}) {
        if (notifications)
            notifications->post(name, object);
    };

    co_await QCoro::sleepFor(delays.start);

    // Gives tab-0.png to tab-3.png. The main window is looked up again after each pause, since it
    // may appear or close meanwhile.
    for (int index = 0; index <= 3; ++index) {
        post(NotificationCenter::selectTab, index);
        co_await settle(delays, host);
        if (host->hasMainWindow())
            host->saveMainWindow(directory.filePath(QStringLiteral("tab-%1.png").arg(index)));
    }

    // The chat with a conversation in it, after the spaces and before the size changes.
    if (host->hasMainWindow() && (settings.conversation || host->hasChat())) {
        post(NotificationCenter::selectTab, 0);
        // Opening a chat may start loading a model, so the first settle waits for that and the
        // second lets the sample messages be laid out.
        if (host->openChat()) {
            co_await settle(delays, host);
            host->showSampleConversation();
            co_await settle(delays, host);
            host->saveMainWindow(directory.filePath(QStringLiteral("chat-conversation.png")));
        } else {
            print(prefix + QStringLiteral("aucun modèle installé : pas de conversation à rendre"));
        }
    }

    if (settings.minimum && host->hasMainWindow()) {
        post(NotificationCenter::selectTab, 0);
        host->shrinkToMinimum();
        co_await QCoro::sleepFor(delays.minimumSize);
        host->saveMainWindow(directory.filePath(QStringLiteral("min.png")));
        // Restored before the sheets, so that they are captured over a window of its earlier size.
        host->restoreFrame();
        co_await QCoro::sleepFor(delays.afterMinimumSize);
    }

    const QList<std::pair<QString, QString>> sheets{{QStringLiteral("about"), NotificationCenter::showAbout},
                                                    {QStringLiteral("help"), NotificationCenter::showHelp},
                                                    {QStringLiteral("documents"), NotificationCenter::showDocuments},
                                                    {QStringLiteral("local-api"), NotificationCenter::showLocalApi},
                                                    {QStringLiteral("tools"), NotificationCenter::showTools}};
    for (const auto &[sheet, notification] : sheets) {
        post(notification);
        co_await QCoro::sleepFor(delays.sheet);
        // A sheet that cannot be captured is logged with the list of windows, and the sequence
        // moves on to the next one.
        if (!host->saveSheet(directory.filePath(sheet + QStringLiteral(".png")))) {
            print(prefix + QStringLiteral("feuille introuvable : ") + sheet);
            for (const QString &line : host->describeWindows())
                print(prefix + line);
        }
        co_await QCoro::sleepFor(delays.endSheet);
        // Asked again after the pause, because the sheet may have closed or never opened. Ending
        // it keeps the next sheet from opening over it. With the default delays each sheet takes
        // at least 2.5 s.
        if (host->hasSheet())
            host->endSheet();
        co_await QCoro::sleepFor(delays.afterSheet);
    }

    print(prefix + QStringLiteral("terminé"));
    host->quit();
}

void startIfRequested(NotificationCenter *notifications, const std::function<std::unique_ptr<Host>()> &makeHost)
{
    const std::optional<Settings> settings = Settings::fromEnvironment();
    if (!settings)
        return;
    // A failure shows later, as a write error on each capture.
    QDir().mkpath(settings->directory);
    std::shared_ptr<Host> host = makeHost();
    if (settings->dark)
        host->useDarkAppearance();
    // The task is not awaited: a QCoro task starts at once, runs to its first pause and then
    // continues from the event loop. Its parameters are taken by value, so they live in the
    // coroutine after this function returns.
    run(*settings, Delays{}, notifications, std::move(host), standardOutput());
}

} // namespace SnapshotHarness
