// Installing one GGUF file of a Hub repository: download it into the model's directory,
// then register it. Progress and failures are published on the store's properties.
#include "catalogue/ModelStore.h"

#include "catalogue/DownloadManager.h"
#include "core/SafePath.h"

#include <QDir>
#include <QPointer>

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
    // Names from the Hub become paths under Models/: refuse any that would reach elsewhere.
    if (!SafePath::isSafeRelativePath(model.id) || !SafePath::isSafeRelativePath(file.rfilename)) {
        m_downloadError.insert(model.id, QStringLiteral("Nom de fichier refusé : « %1 » sortirait du dossier des modèles.")
                                             .arg(SafePath::isSafeRelativePath(model.id) ? file.rfilename : model.id));
        Q_EMIT downloadErrorChanged();
        co_return;
    }

    const LocalModel record{model.id,      model.displayName(),  model.author(),
                            file.rfilename, file.size.value_or(0), RemoteModel::quantLabel(file),
                            QDateTime::currentDateTimeUtc()};

    m_activeInstalls.insert(model.id);
    m_downloading.insert(model.id, 0.0);
    const bool hadError = m_downloadError.remove(model.id) > 0;
    Q_EMIT activeInstallsChanged();
    Q_EMIT downloadingChanged();
    if (hadError)
        Q_EMIT downloadErrorChanged();

    QDir().mkpath(record.directory());

    // Reports arrive on the main thread, in order; once the installation has ended its
    // entry must stay removed, so a late report is dropped.
    QPointer<ModelStore> self(this);
    auto finished = std::make_shared<bool>(false);
    const QString id = model.id;
    QCoro::Task<std::optional<DownloadFailure>> transfer = DownloadManager::download(
        *url, record.fileURL(), [self, finished, id](double fraction) {
            if (!self || *finished || !self->m_downloading.contains(id))
                return;
            self->m_downloading.insert(id, fraction);
            Q_EMIT self->downloadingChanged();
        });
    const std::optional<DownloadFailure> failure = co_await std::move(transfer);
    *finished = true;
    if (!self)
        co_return;

    if (failure) {
        m_downloadError.insert(model.id, failure->description);
        Q_EMIT downloadErrorChanged();
    } else {
        m_installed.append(record);
        save();
        Q_EMIT installedChanged();
    }
    m_activeInstalls.remove(model.id);
    m_downloading.remove(model.id);
    Q_EMIT activeInstallsChanged();
    Q_EMIT downloadingChanged();
}
