#pragma once

#include "catalogue/LocalModel.h"
#include "catalogue/RemoteModel.h"

#include <QCoroTask>

#include <QMap>
#include <QObject>
#include <QSet>

using DownloadProgressMap = QMap<QString, double>;
using DownloadErrorMap = QMap<QString, QString>;
using RepositoryIdSet = QSet<QString>;

// The registry of installed models (models.json) and the observable state of running
// installations. Lives on the main thread; every change of `installed` is saved at once.
class ModelStore : public QObject
{
    Q_OBJECT
    Q_PROPERTY(LocalModelList installed READ installed NOTIFY installedChanged)
    Q_PROPERTY(DownloadProgressMap downloading READ downloading NOTIFY downloadingChanged)
    Q_PROPERTY(RepositoryIdSet activeInstalls READ activeInstalls NOTIFY activeInstallsChanged)
    Q_PROPERTY(DownloadErrorMap downloadError READ downloadError NOTIFY downloadErrorChanged)

public:
    explicit ModelStore(QObject *parent = nullptr);

    const LocalModelList &installed() const { return m_installed; }
    const DownloadProgressMap &downloading() const { return m_downloading; }
    const RepositoryIdSet &activeInstalls() const { return m_activeInstalls; }
    const DownloadErrorMap &downloadError() const { return m_downloadError; }

    std::optional<LocalModel> installedModel(const QString &id) const;
    bool isInstalled(const QString &id) const;

    // Installs one file of a Hub repository: downloads it into the model's directory and
    // appends it to the registry. Never fails to its caller; the outcome shows in
    // `activeInstalls`, `downloading`, `downloadError` and `installed`.
    QCoro::Task<> download(RemoteModel model, RemoteModel::Sibling file);

    // Deletes the repository's directory (only ever inside Models/) and every entry of
    // that repository, then saves.
    void remove(const LocalModel &model);

    // Writes the whole registry atomically; a failure is ignored and the previous file
    // stays intact.
    void save() const;

    // The registry as read from disk: empty when the file is absent or any entry is
    // malformed; duplicates of id + "|" + fileName dropped, first wins.
    static LocalModelList load(const QString &path);

Q_SIGNALS:
    void installedChanged();
    void downloadingChanged();
    void activeInstallsChanged();
    void downloadErrorChanged();

private:
    LocalModelList m_installed;
    DownloadProgressMap m_downloading;
    RepositoryIdSet m_activeInstalls;
    DownloadErrorMap m_downloadError;
};
