/*
 * Runs the commands that need no window, as plain code for the list and as coroutines for the
 * three that wait on the network or on a signal. Installing and serving first take the lock on the
 * data directory and hold it to the end; listing and sharing do without it. Signals only raise a
 * flag, which the coroutines poll from the event loop, so that loop must be running for downloads,
 * servers and Ctrl+C to work. Results go to standard output and failures to standard error, so a
 * script can separate them.
 */
#include "app/HeadlessCommands.h"

#include "api/ApiSettings.h"
#include "api/LocalApi.h"

#include "catalogue/DownloadManager.h"
#include "catalogue/HuggingFaceClient.h"
#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "engine/EngineManager.h"
#include "machines/MachineSettings.h"
#include "machines/MachineSharing.h"

#include <QCoroTimer>
#include <QFile>
#include <QFileInfo>

#include <QDir>
#include <QLocale>
#include <QLockFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace HeadlessCommands {

namespace {

// Shared by the commands that wait. It stays at 1 once raised, so each wait clears it before
// installing the handler.
volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int)
{
    // A signal can land in the middle of any call, so the handler does nothing but set the flag;
    // printing or calling Qt from here could deadlock or corrupt state.
    interrupted = 1;
}

void print(std::FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    // Flushed at once: a progress line has no newline on a terminal, and a pipe would otherwise
    // hold the text back until its buffer fills.
    std::fflush(stream);
}

// The data directory an open Nimbrel holds: a second writer would rewrite its registry.
std::unique_ptr<QLockFile> lockData()
{
    // The directory must exist before the lock file can be created in it. tryLock(0) does not
    // wait, and the lock lasts as long as the returned pointer, so callers keep it in a local
    // variable until they finish.
    QDir().mkpath(AppPaths::support());
    auto lock = std::make_unique<QLockFile>(QDir(AppPaths::support()).filePath(QStringLiteral("nimbrel.lock")));
    return lock->tryLock(0) ? std::move(lock) : nullptr;
}

const QString heldByTheWindow = QStringLiteral("Nimbrel est ouvert : installez depuis la Boutique.\n");

// Returns at SIGTERM or Ctrl+C.
QCoro::Task<> untilInterrupted()
{
    interrupted = 0;
    auto previous = std::signal(SIGINT, onInterrupt);
    auto previousTerm = std::signal(SIGTERM, onInterrupt);
    while (!interrupted) {
        // Sleeping hands control back to the event loop, which keeps the share or the server
        // working; a signal is noticed within about 200 ms.
        QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(200));
        co_await std::move(pause);
    }
    // With the former handlers back, a second Ctrl+C during the caller's shutdown is no longer
    // caught by the flag.
    std::signal(SIGINT, previous);
    std::signal(SIGTERM, previousTerm);
}

// A secret a script keeps in a file, on its first line; said on standard error when it cannot
// be read or is missing, and a warning when other accounts can read the file.
std::optional<QString> readSecret(const QString &path, const QString &what, const QString &emptyMessage, const QString &opens)
{
    QFile file(path);
    const QFileInfo about(path);
    if (!about.exists() || about.isDir() || !file.open(QIODevice::ReadOnly)) {
        const QString why = !about.exists() ? QStringLiteral("le fichier n'existe pas")
                            : about.isDir() ? QStringLiteral("c'est un dossier")
                                            : QStringLiteral("la lecture en est refusée");
        print(stderr, QStringLiteral("Impossible de lire %1 dans %2 : %3.\n").arg(what, path, why));
        return std::nullopt;
    }
    // At most 256 bytes of the first line are read. Trimming removes the line ending and
    // surrounding spaces, so a blank first line counts as empty even if a later line holds text.
    const QString secret = QString::fromUtf8(file.readLine(256)).trimmed();
    if (secret.isEmpty()) {
        print(stderr, emptyMessage.arg(path));
        return std::nullopt;
    }
    // Only a warning: the secret is still used. Modes 640 and 644 trigger it, 600 does not.
    if (file.permissions() & (QFile::ReadGroup | QFile::ReadOther))
        print(stderr, QStringLiteral("Attention : d'autres comptes de cet ordinateur peuvent lire %1, et donc %2. "
                                     "« chmod 600 %1 » le réserve à vous.\n")
                          .arg(path, opens));
    return secret;
}


} // namespace

std::optional<std::pair<QString, QString>> parseModel(const QString &text)
{
    // The owner and the name hold no slash, colon or space, while the file may hold any of them:
    // "a/b:c/d.gguf" gives "a/b" and "c/d.gguf". "a/b/c" and "a/b:" do not match.
    static const QRegularExpression form(QStringLiteral(R"(^([^/:\s]+/[^/:\s]+)(?::(.+))?$)"));
    const QRegularExpressionMatch match = form.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    return std::pair(match.captured(1), match.captured(2));
}

QString progressLine(double fraction, const QString &speed)
{
    // The conversion drops the decimals, so 0.999 shows 99 % and 100 % is not announced early.
    // Values outside 0 to 1 are clamped.
    const QString percent = QStringLiteral("%1 %").arg(qBound(0, int(fraction * 100), 100));
    return speed.isEmpty() ? percent : percent + QStringLiteral(" · ") + speed;
}

int list()
{
    // Read only, and the registry is only ever replaced whole: an open Nimbrel is no reason
    // not to list.
    for (const LocalModel &model : ModelStore::load(AppPaths::registryURL()))
        print(stdout, QStringLiteral("%1\t%2\t%3\n").arg(model.id, model.fileName, model.sizeLabel()));
    return 0;
}

// The text is taken by value because the coroutine outlives the call that starts it; a reference
// could dangle after the first co_await.
QCoro::Task<int> install(QString text)
{
    const std::optional<std::pair<QString, QString>> asked = parseModel(text);
    if (!asked) {
        print(stderr, QStringLiteral("Modèle invalide : « %1 ». Attendu : PROPRIÉTAIRE/NOM[:FICHIER]\n").arg(text));
        co_return 1;
    }
    const QString id = asked->first;
    const QString fileName = asked->second;
    // Taken before the store is created and declared before it, so it is released only after the
    // store is destroyed.
    const std::unique_ptr<QLockFile> lock = lockData();
    if (!lock) {
        print(stderr, heldByTheWindow);
        co_return 2;
    }

    QCoro::Task<HubResult<RemoteModel>> asking = HuggingFaceClient::detail(id);
    const HubResult<RemoteModel> detail = co_await std::move(asking);
    if (!detail.value) {
        print(stderr, QStringLiteral("Impossible de lire %1 : %2\n").arg(id, detail.error ? detail.error->description() : QString()));
        co_return 1;
    }
    const QList<RemoteModel::Sibling> choices = detail.value->ggufSiblings();
    std::optional<RemoteModel::Sibling> file = detail.value->defaultFile();
    if (!fileName.isEmpty()) {
        const auto named = std::find_if(choices.cbegin(), choices.cend(),
                                        [&fileName](const RemoteModel::Sibling &choice) { return choice.rfilename == fileName; });
        // A named file replaces the default even when it is not found, so a mistyped name ends in
        // an error instead of installing another file. The comparison is exact, case included.
        file = named == choices.cend() ? std::nullopt : std::optional(*named);
        if (!file) {
            print(stderr, QStringLiteral("Fichier introuvable dans %1 : %2\n").arg(id, fileName));
            co_return 1;
        }
    }
    if (!file) {
        print(stderr, QStringLiteral("Aucun modèle GGUF à installer dans %1.\n").arg(id));
        co_return 1;
    }

    ModelStore store;
    // A terminal gets one line rewritten in place; a pipe or a file one line a second.
    const bool terminal = ::isatty(STDOUT_FILENO);
    // Both timers are declared after the store their callbacks use, so they are destroyed before
    // it. They fire while the download below is awaited.
    QTimer ticker;
    ticker.setInterval(1000);
    QObject::connect(&ticker, &QTimer::timeout, &store, [&store, &id, terminal] {
        if (!store.downloading().contains(id))
            return;
        const QString line = progressLine(store.downloading().value(id), store.downloadSpeed().value(id));
        // The carriage return goes back to the start of the line and the escape sequence clears
        // it, so a shorter text leaves nothing of the longer one before it.
        print(stdout, terminal ? QStringLiteral("\r\033[K") + line : line + QLatin1Char('\n'));
    });
    ticker.start();
    // Ctrl+C: the transfer ends and its bytes stay for the next attempt.
    interrupted = 0;
    auto previous = std::signal(SIGINT, onInterrupt);
    auto previousTerm = std::signal(SIGTERM, onInterrupt);
    QTimer watch;
    watch.setInterval(100);
    // The flag is turned into a call here, in the event loop, where the store can be used
    // normally. The call is repeated every 100 ms until the download task ends, so stopDownloads
    // has to accept being called again.
    QObject::connect(&watch, &QTimer::timeout, &store, [&store] {
        if (interrupted)
            store.stopDownloads();
    });
    watch.start();

    // The task carries no result; the outcome is read from the store afterwards.
    QCoro::Task<> installing = store.download(*detail.value, *file);
    co_await std::move(installing);
    ticker.stop();
    watch.stop();
    std::signal(SIGINT, previous);
    std::signal(SIGTERM, previousTerm);
    if (terminal)
        print(stdout, QStringLiteral("\r\033[K"));

    // Both the id and the file must match, since one repository can offer several files and
    // another of them may already be installed. This is tested before the flag, so a Ctrl+C that
    // comes once the file is registered still reports success.
    const bool installed = std::any_of(store.installed().cbegin(), store.installed().cend(), [&](const LocalModel &entry) {
        return entry.id == id && entry.fileName == file->rfilename;
    });
    if (installed) {
        print(stdout, QStringLiteral("Installé : %1 (%2)\n").arg(id, file->rfilename));
        co_return 0;
    }
    if (interrupted) {
        print(stderr, QStringLiteral("Installation interrompue : elle reprendra là où elle s'est arrêtée.\n"));
        co_return 1;
    }
    const QString error = store.downloadError().value(id);
    print(stderr, (error.isEmpty() ? QStringLiteral("Installation impossible.") : error) + QLatin1Char('\n'));
    co_return 1;
}

QCoro::Task<int> share(QString listen, QString codeFile)
{
    QString code;
    if (!codeFile.isEmpty()) {
        // Read before anything is started, so an unreadable or empty file ends the command with
        // nothing to undo.
        const std::optional<QString> read =
            readSecret(codeFile, QStringLiteral("le code"), QStringLiteral("Le fichier %1 ne contient pas de code d'appariement.\n"),
                       QStringLiteral("le code qui ouvre cette machine"));
        if (!read)
            co_return 1;
        code = *read;
    }
    MachineSettings::keepPrivate();
    // Used only to find the engine's directory, where rpc-server is expected beside the engine's
    // executable; no engine is started here.
    EngineManager engine;
    MachineSharing sharing(QFileInfo(engine.engineExe()).dir().filePath(QStringLiteral("rpc-server")));
    QCoro::Task<bool> starting = sharing.start(listen.isEmpty() ? MachineSettings::listenAddress() : listen, code);
    if (!co_await std::move(starting)) {
        print(stderr, sharing.error() + QLatin1Char('\n'));
        co_return 1;
    }
    QObject::connect(&sharing, &MachineSharing::refused, &sharing, [](const QString &address, const QString &reason) {
        print(stderr, QStringLiteral("Refusé : %1 (%2)\n").arg(address, reason));
    });
    // The worker gave up ("Partage interrompu : …"): said once, the share stays to tell peers why.
    QObject::connect(&sharing, &MachineSharing::changed, &sharing, [&sharing, said = QString()]() mutable {
        // The signal can come again with the same error, so the last text printed is remembered:
        // A, A, B prints A once, then B.
        if (!sharing.error().isEmpty() && sharing.error() != said)
            print(stderr, (said = sharing.error()) + QLatin1Char('\n'));
    });
    print(stdout, QStringLiteral("Cette machine est partagée.\nAdresses : %1\n").arg(sharing.addresses().join(QStringLiteral(", "))));
    if (const QString devices = sharing.info().devicesText(); !devices.isEmpty())
        print(stdout, QStringLiteral("Appareils : %1\n").arg(devices));
    // A code given in a file stays out of the terminal and its logs.
    print(stdout, codeFile.isEmpty() ? QStringLiteral("Code d'appariement : %1\n").arg(sharing.code())
                                     : QStringLiteral("Code d'appariement : celui de %1\n").arg(codeFile));
    print(stdout, QStringLiteral("Ne partagez que sur un réseau de confiance.\n"));

    QCoro::Task<> waiting = untilInterrupted();
    co_await std::move(waiting);
    sharing.stop();
    print(stdout, QStringLiteral("Partage arrêté.\n"));
    co_return 0;
}

QCoro::Task<int> serve(QString listen, QString keyFile)
{
    // The window serves itself when it is open: a second engine would load a second model.
    const std::unique_ptr<QLockFile> lock = lockData();
    if (!lock) {
        print(stderr, QStringLiteral("Nimbrel est ouvert : activez le serveur local depuis sa fenêtre (Serveur local).\n"));
        co_return 2;
    }
    LocalApiSettings settings = ApiSettings::load();
    // The saved settings are the base, and --listen, when given, is applied over them in this
    // local copy.
    if (!listen.isEmpty() && !ApiSettings::applyListen(listen, &settings)) {
        print(stderr, QStringLiteral("Adresse d'écoute invalide : %1 (attendu : ADRESSE:PORT, par exemple 127.0.0.1:%2).\n")
                          .arg(listen)
                          .arg(LocalApiSettings::defaultPort));
        co_return 1;
    }
    QString key;
    if (!keyFile.isEmpty()) {
        const std::optional<QString> read = readSecret(keyFile, QStringLiteral("la clé"), QStringLiteral("Le fichier %1 ne contient pas de clé.\n"),
                                                       QStringLiteral("la clé du serveur local"));
        if (!read)
            co_return 1;
        key = *read;
    } else {
        key = ApiSettings::key();
    }
    // The API is given pointers to the engine and the store, so both are declared before it and
    // outlive it.
    ModelStore store;
    EngineManager engine;
    LocalApi api(&engine, &store);
    if (!api.serve(settings, key)) {
        print(stderr, api.error() + QLatin1Char('\n'));
        co_return 1;
    }
    print(stdout, QStringLiteral("Serveur local : %1\n").arg(api.address()));
    if (settings.network)
        print(stdout, QStringLiteral("Accessible depuis le réseau local (%1:%2) : ne l'ouvrez que sur un réseau de confiance.\n")
                          .arg(settings.listenHost())
                          .arg(api.port()));
    // A key given in a file stays out of the terminal and its logs.
    print(stdout, keyFile.isEmpty() ? QStringLiteral("Clé : %1\n").arg(key) : QStringLiteral("Clé : celle de %1\n").arg(keyFile));

    QCoro::Task<> waiting = untilInterrupted();
    co_await std::move(waiting);
    // The API stops before the engine, so that no request is still being passed to an engine that
    // is going away.
    api.stop();
    engine.stop();
    print(stdout, QStringLiteral("Serveur local arrêté.\n"));
    co_return 0;
}

} // namespace HeadlessCommands
