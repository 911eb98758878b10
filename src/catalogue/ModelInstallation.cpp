// Installing one GGUF file of a Hub repository: download it into the model's directory,
// then register it. Progress and failures are published on the store's properties.
#include "catalogue/ModelStore.h"

#include "catalogue/DownloadManager.h"
#include "catalogue/TransferRate.h"
#include "core/SafePath.h"

#include <QElapsedTimer>
#include <QPointer>

namespace {

// How often the speed text may change: often enough to feel live, seldom enough to read.
constexpr qint64 speedRefreshMs = 500;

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
    if (m_activeInstalls.contains(model.id))
        co_return;
    const std::optional<QUrl> url = model.downloadURL(file);
    if (!url)
        co_return;
    for (const LocalModel &entry : std::as_const(m_installed)) {
        if (entry.id == model.id && entry.fileName == file.rfilename)
            co_return;
    }
    auto refuse = [this, &model](const QString &message) {
        m_downloadError.insert(model.id, message);
        Q_EMIT downloadErrorChanged();
    };
    // Names from the Hub become paths under Models/: refuse any that would reach elsewhere.
    if (!SafePath::isSafeRelativePath(model.id) || !SafePath::isSafeRelativePath(file.rfilename)) {
        refuse(QStringLiteral("Nom de fichier refusé : « %1 » sortirait du dossier des modèles.")
                   .arg(SafePath::isSafeRelativePath(model.id) ? file.rfilename : model.id));
        co_return;
    }
    // "a/b__c" and "a__b/c" have one folder: installing one would mix its files with the
    // other's, and removing either would take both.
    if (const std::optional<QString> other = folderConflict(model.id)) {
        refuse(QStringLiteral("Installation impossible : le dossier « %1 » sert déjà au modèle %2.")
                   .arg(LocalModel::directoryName(model.id), *other));
        co_return;
    }

    const LocalModel record{model.id,      model.displayName(),  model.author(),
                            file.rfilename, file.size.value_or(0), RemoteModel::quantLabel(file),
                            QDateTime::currentDateTimeUtc()};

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
    m_downloading.insert(id, 0.0);
    const bool hadError = m_downloadError.remove(id) > 0;
    Q_EMIT activeInstallsChanged();
    Q_EMIT downloadingChanged();
    if (hadError)
        Q_EMIT downloadErrorChanged();

    // Reports arrive on the main thread, in order; once the installation has ended its
    // entry must stay removed, so a late report is dropped.
    QPointer<ModelStore> self(this);
    DownloadManager::Options options;
    options.expectedSize = file.size.value_or(-1);
    options.cancellation = cancellation;
    options.bytes = [self, id](qint64 received, qint64 total) {
        if (self)
            self->noteBytes(id, received, total);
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
    QCoro::Task<std::optional<DownloadFailure>> transfer = DownloadManager::download(
        *url, record.fileURL(),
        [self, id](double fraction) {
            if (!self || !self->m_downloading.contains(id))
                return;
            self->m_downloading.insert(id, fraction);
            Q_EMIT self->downloadingChanged();
        },
        options);
    const std::optional<DownloadFailure> failure = co_await std::move(transfer);
    if (!self)
        co_return;

    if (failure && !failure->cancelled) {
        m_downloadError.insert(id, failure->description);
        Q_EMIT downloadErrorChanged();
    } else if (!failure) {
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
