// Installing one GGUF file of a Hub repository: download it into the model's directory,
// then register it. Progress and failures are published on the store's properties.
#include "catalogue/ModelStore.h"

#include "catalogue/DownloadManager.h"
#include "catalogue/HuggingFaceClient.h"
#include "catalogue/TransferRate.h"
#include "core/AppPaths.h"
#include "core/SafePath.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>

namespace {

// How often the speed text may change: often enough to feel live, seldom enough to read.
constexpr qint64 speedRefreshMs = 500;

// One "<id>\n<file>" per installation under way.
const QString pendingKey = QStringLiteral("installs/pending");

QElapsedTimer &installClock()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer;
}

} // namespace

QCoro::Task<> ModelStore::download(RemoteModel model, RemoteModel::Sibling file)
{
    if (m_activeInstalls.contains(model.id) || DownloadManager::stopped())
        co_return;
    // A split model is every one of its parts; a repository with a vision projector gets it too.
    const QList<RemoteModel::Sibling> parts = model.parts(file);
    if (parts.isEmpty() || file.isProjector())
        co_return;
    QList<RemoteModel::Sibling> files = parts;
    if (const std::optional<RemoteModel::Sibling> projector = model.projector())
        files << *projector;
    QList<QUrl> urls;
    for (const RemoteModel::Sibling &part : std::as_const(files)) {
        const std::optional<QUrl> url = model.downloadURL(part);
        if (!url)
            co_return;
        urls << *url;
    }
    auto refuse = [this, &model](const QString &message) {
        m_downloadError.insert(model.id, message);
        Q_EMIT downloadErrorChanged();
    };
    // Names from the Hub become paths under Models/: refuse any that would reach elsewhere.
    const auto unsafe = std::find_if(files.cbegin(), files.cend(), [](const RemoteModel::Sibling &part) {
        return !SafePath::isSafeRelativePath(part.rfilename);
    });
    if (!SafePath::isSafeRelativePath(model.id) || unsafe != files.cend()) {
        refuse(QStringLiteral("Nom de fichier refusé : « %1 » sortirait du dossier des modèles.")
                   .arg(SafePath::isSafeRelativePath(model.id) ? unsafe->rfilename : model.id));
        co_return;
    }
    // "a/b__c" and "a__b/c" have one folder: installing one would mix its files with the
    // other's, and removing either would take both.
    if (const std::optional<QString> other = folderConflict(model.id)) {
        refuse(QStringLiteral("Installation impossible : le dossier « %1 » sert déjà au modèle %2.")
                   .arg(LocalModel::directoryName(model.id), *other));
        co_return;
    }

    const LocalModel record{model.id,
                            model.displayName(),
                            model.author(),
                            file.rfilename,
                            model.choiceSize(file).value_or(file.size.value_or(0)),
                            RemoteModel::quantLabel(file),
                            QDateTime::currentDateTimeUtc()};
    // Installed already, every file of the size the Hub lists: nothing to do. A file short or
    // gone is fetched again (the files that are whole are kept), and the entry replaced.
    const auto whole = [&record](const RemoteModel::Sibling &part) {
        const QFileInfo info(QDir(record.directory()).filePath(part.rfilename));
        return info.isFile() && info.size() > 0 && (!part.size || info.size() == *part.size);
    };
    const auto registered = std::find_if(m_installed.cbegin(), m_installed.cend(), [&record](const LocalModel &entry) {
        return entry.id == record.id && entry.fileName == record.fileName;
    });
    if (registered != m_installed.cend() && std::all_of(files.cbegin(), files.cend(), whole))
        co_return;

    const QString id = model.id;
    auto cancellation = std::make_shared<DownloadCancellation>();
    m_cancellations.insert(id, cancellation);
    m_rates.insert(id, std::make_shared<TransferRate>());
    if (!m_speedTicker) {
        m_speedTicker = new QTimer(this);
        m_speedTicker->setInterval(1000);
        connect(m_speedTicker, &QTimer::timeout, this, &ModelStore::tickSpeeds);
    }
    m_speedTicker->start();
    m_activeInstalls.insert(id);
    m_installing.append(model);
    m_downloading.insert(id, 0.0);
    setPending(id, file.rfilename, true);
    const bool hadError = m_downloadError.remove(id) > 0;
    Q_EMIT activeInstallsChanged();
    Q_EMIT downloadingChanged();
    if (hadError)
        Q_EMIT downloadErrorChanged();

    // Reports arrive on the main thread, in order; once the installation has ended its
    // entry must stay removed, so a late report is dropped. The files go one after the other,
    // reported as one transfer of their summed size.
    QPointer<ModelStore> self(this);
    qint64 allBytes = 0;
    for (const RemoteModel::Sibling &part : std::as_const(files))
        allBytes += part.size.value_or(0);
    auto done = std::make_shared<qint64>(0);
    DownloadManager::Options options;
    options.cancellation = cancellation;
    options.bytes = [self, id, done, allBytes](qint64 received, qint64 total) {
        if (self)
            self->noteBytes(id, *done + received, allBytes > 0 ? allBytes : total);
    };
    // While the link is down, the card says when the next try comes instead of a speed.
    options.reconnecting = [self, id](const QDateTime &nextTry) {
        if (!self || !self->m_downloading.contains(id))
            return;
        self->m_downloadSpeed.insert(id, reconnectingText(nextTry));
        self->m_speedShownAt.remove(id);
        self->m_reconnecting.insert(id);
        Q_EMIT self->downloadSpeedChanged();
    };
    std::optional<DownloadFailure> failure;
    for (qsizetype i = 0; i < files.size() && !failure; ++i) {
        const RemoteModel::Sibling &part = files.at(i);
        options.expectedSize = part.size.value_or(-1);
        options.expectedSha256 = part.sha256;
        const qint64 partBytes = part.size.value_or(0);
        QCoro::Task<std::optional<DownloadFailure>> transfer = DownloadManager::download(
            urls.at(i), QDir(record.directory()).filePath(part.rfilename),
            [self, id, done, partBytes, allBytes](double fraction) {
                if (!self || !self->m_downloading.contains(id))
                    return;
                self->m_downloading.insert(id, allBytes > 0 ? (double(*done) + fraction * double(partBytes)) / double(allBytes)
                                                            : fraction);
                Q_EMIT self->downloadingChanged();
            },
            options);
        failure = co_await std::move(transfer);
        if (!self)
            co_return;
        *done += partBytes;
    }

    // Only a quit leaves the installation to the next launch.
    if (!DownloadManager::stopped())
        setPending(id, file.rfilename, false);
    if (failure && !failure->cancelled) {
        m_downloadError.insert(id, failure->description);
        Q_EMIT downloadErrorChanged();
    } else if (!failure) {
        m_installed.removeIf([&record](const LocalModel &entry) {
            return entry.id == record.id && entry.fileName == record.fileName;
        });
        m_installed.append(record);
        save();
        Q_EMIT installedChanged();
    }
    m_cancellations.remove(id);
    m_rates.remove(id);
    m_speedShownAt.remove(id);
    m_reconnecting.remove(id);
    if (m_rates.isEmpty() && m_speedTicker)
        m_speedTicker->stop();
    m_activeInstalls.remove(id);
    m_installing.removeIf([&id](const RemoteModel &installing) { return installing.id == id; });
    m_downloading.remove(id);
    const bool hadSpeed = m_downloadSpeed.remove(id) > 0;
    Q_EMIT activeInstallsChanged();
    Q_EMIT downloadingChanged();
    if (hadSpeed)
        Q_EMIT downloadSpeedChanged();
}

void ModelStore::cancelDownload(const QString &id)
{
    if (const std::shared_ptr<DownloadCancellation> cancellation = m_cancellations.value(id))
        cancellation->cancel();
}

void ModelStore::stopDownloads()
{
    DownloadManager::stopAll();
}

QList<std::pair<QString, QString>> ModelStore::pendingInstalls()
{
    QList<std::pair<QString, QString>> pending;
    const QStringList entries = QSettings(AppPaths::settingsFile(), QSettings::IniFormat).value(pendingKey).toStringList();
    for (const QString &entry : entries) {
        const QStringList pieces = entry.split(QLatin1Char('\n'));
        if (pieces.size() == 2 && !pieces.at(0).isEmpty() && !pieces.at(1).isEmpty())
            pending.append({pieces.at(0), pieces.at(1)});
    }
    return pending;
}

void ModelStore::setPending(const QString &id, const QString &fileName, bool pending)
{
    QSettings settings(AppPaths::settingsFile(), QSettings::IniFormat);
    QStringList entries = settings.value(pendingKey).toStringList();
    const QString entry = id + QLatin1Char('\n') + fileName;
    entries.removeAll(entry);
    if (pending)
        entries << entry;
    if (entries.isEmpty())
        settings.remove(pendingKey);
    else
        settings.setValue(pendingKey, entries);
}

QCoro::Task<> ModelStore::resumePendingInstalls()
{
    QPointer<ModelStore> self(this);
    for (const auto &[id, fileName] : pendingInstalls()) {
        QCoro::Task<HubResult<RemoteModel>> asking = HuggingFaceClient::detail(id);
        const HubResult<RemoteModel> detail = co_await std::move(asking);
        if (!self)
            co_return;
        const QList<RemoteModel::Sibling> choices = detail.value ? detail.value->ggufSiblings() : QList<RemoteModel::Sibling>{};
        const auto file = std::find_if(choices.cbegin(), choices.cend(),
                                       [&wanted = fileName](const RemoteModel::Sibling &choice) { return choice.rfilename == wanted; });
        if (file == choices.cend()) {
            // The Hub cannot be reached: the entry waits for the next launch. The Hub says the
            // repository or the file is gone: nothing will ever resume it.
            if (detail.value || (detail.error && detail.error->kind == HFError::Kind::Http))
                setPending(id, fileName, false);
            continue;
        }
        download(*detail.value, *file); // runs on; the store shows it like any installation
    }
}

QString ModelStore::reconnectingText(const QDateTime &nextTry)
{
    return QStringLiteral("Reconnexion… prochain essai à ") + nextTry.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

void ModelStore::tickSpeeds()
{
    const qint64 now = installClock().elapsed();
    bool changed = false;
    for (auto it = m_rates.cbegin(); it != m_rates.cend(); ++it) {
        it.value()->hold(now);
        const QString text = it.value()->text();
        if (m_reconnecting.contains(it.key()) || text.isEmpty() || m_downloadSpeed.value(it.key()) == text)
            continue;
        m_downloadSpeed.insert(it.key(), text);
        changed = true;
    }
    if (changed)
        Q_EMIT downloadSpeedChanged();
}

void ModelStore::noteBytes(const QString &id, qint64 received, qint64 total)
{
    const std::shared_ptr<TransferRate> rate = m_rates.value(id);
    if (!rate)
        return;
    m_reconnecting.remove(id);
    const qint64 now = installClock().elapsed();
    rate->add(now, received, total);
    if (now - m_speedShownAt.value(id, -speedRefreshMs) < speedRefreshMs)
        return;
    const QString text = rate->text();
    if (text.isEmpty() || m_downloadSpeed.value(id) == text)
        return;
    m_speedShownAt.insert(id, now);
    m_downloadSpeed.insert(id, text);
    Q_EMIT downloadSpeedChanged();
}
