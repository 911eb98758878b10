#pragma once

#include "catalogue/LocalModel.h"
#include "catalogue/RemoteModel.h"
#include "core/RecordFile.h"

#include <QCoroTask>

#include <QMap>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <memory>

class DownloadCancellation;
class TransferRate;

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
    // Speed and time left of each running installation ("12,4 Mo/s · 3 min"), once known.
    Q_PROPERTY(DownloadErrorMap downloadSpeed READ downloadSpeed NOTIFY downloadSpeedChanged)
    // Said once when models.json could not be read whole and was set aside; empty otherwise.
    Q_PROPERTY(QString registryNotice READ registryNotice NOTIFY registryNoticeChanged)
    // A GGUF file being taken into the library from the disk: 0…1 while it is copied, -1
    // otherwise; and why the last import failed (empty after a success).
    Q_PROPERTY(double importProgress READ importProgress NOTIFY importChanged)
    Q_PROPERTY(QString importError READ importError NOTIFY importChanged)

public:
    // "Reconnexion… prochain essai à 14:02:35", in place of the speed while the link is down.
    static QString reconnectingText(const QDateTime &nextTry);

    explicit ModelStore(QObject *parent = nullptr);
    ~ModelStore() override;

    const LocalModelList &installed() const { return m_installed; }
    const DownloadProgressMap &downloading() const { return m_downloading; }
    const RepositoryIdSet &activeInstalls() const { return m_activeInstalls; }
    // The repositories of `activeInstalls`, as the Hub described them, in the order they began
    // (one resumed at launch included): the library and the store show them while they run.
    const QList<RemoteModel> &installing() const { return m_installing; }
    const DownloadErrorMap &downloadError() const { return m_downloadError; }
    const DownloadErrorMap &downloadSpeed() const { return m_downloadSpeed; }
    const QString &registryNotice() const { return m_registryNotice; }
    // Once the notice has been shown: it is said once per launch.
    void clearRegistryNotice();

    std::optional<LocalModel> installedModel(const QString &id) const;
    bool isInstalled(const QString &id) const;
    // One file (a split model: its first part) of the repository is installed.
    bool isInstalled(const QString &id, const QString &fileName) const;
    // Every installed entry of the repository, in the registry's order.
    LocalModelList installedFiles(const QString &id) const;
    // Free bytes where models are kept (Models/); -1 when unknown.
    qint64 freeDiskSpace() const;

    // Installs one file of a Hub repository: downloads it into the model's directory and
    // appends it to the registry. Never fails to its caller; the outcome shows in
    // `activeInstalls`, `downloading`, `downloadError` and `installed`.
    QCoro::Task<> download(RemoteModel model, RemoteModel::Sibling file);
    // Stops the running installation of repository `id`: its temporary file is deleted,
    // nothing is registered and no error is shown. Does nothing when none runs.
    void cancelDownload(const QString &id);
    // When the application quits: the transfers end (their threads are waited for) and their
    // bytes stay; the installations under way are resumed by the next launch.
    void stopDownloads();
    // The installations a quit or a crash interrupted (repository id, file), kept in settings.ini.
    static QList<std::pair<QString, QString>> pendingInstalls();
    // Starts them again, each from the Hub's current detail. Returns at once.
    QCoro::Task<> resumePendingInstalls();

    double importProgress() const { return m_importProgress; }
    const QString &importError() const { return m_importError; }
    // Copies a GGUF file of the disk into Models/local__<name>/ and registers it (author
    // "local"), after checking its header; the copy runs off the main thread through a
    // temporary file renamed at the end, so nothing half-copied is ever left registered.
    // One import at a time; `imported` names the new entry.
    QCoro::Task<> importFile(QString path);

    // Deletes the repository's directory (only ever inside Models/) and every entry of
    // that repository, then saves. A directory that another repository's entries use too
    // (ids "a/b__c" and "a__b/c" share one) keeps everything but this repository's files.
    void remove(const LocalModel &model);
    // Deletes one installed entry: its file, or every part of a split model, then saves.
    // The repository's folder and its shared files (a vision projector) stay while other
    // entries use them; the last entry goes as remove() does.
    void removeFile(const LocalModel &entry);

    // Writes the whole registry atomically; a failure is ignored and the previous file
    // stays intact.
    void save();

    struct Decoded
    {
        LocalModelList models;
        bool whole = true;  // every entry decoded
        int rejected = 0;   // entries that did not (0 when the file is not an array at all)
    };
    // Keeps every entry that decodes; duplicates of id + "|" + fileName dropped, first wins.
    static Decoded decode(const QByteArray &bytes);
    // The registry as read from disk (the entries that decode); empty when it is absent.
    static LocalModelList load(const QString &path);

Q_SIGNALS:
    void installedChanged();
    void downloadingChanged();
    void activeInstallsChanged();
    void downloadErrorChanged();
    void downloadSpeedChanged();
    void registryNoticeChanged();
    void importChanged();
    void imported(const QString &id);

private:
    void loadRegistry();
    std::optional<QString> folderConflict(const QString &id) const;
    void noteBytes(const QString &id, qint64 received, qint64 total);
    void tickSpeeds();
    static void setPending(const QString &id, const QString &fileName, bool pending);

    RecordFile::Document m_file;
    QString m_registryNotice;
    double m_importProgress = -1;
    QString m_importError;
    DownloadErrorMap m_downloadSpeed;
    QHash<QString, std::shared_ptr<DownloadCancellation>> m_cancellations;
    QHash<QString, std::shared_ptr<TransferRate>> m_rates;
    QHash<QString, qint64> m_speedShownAt;
    // Installations between two attempts: their card says when the next one comes.
    QSet<QString> m_reconnecting;
    // Once a second while installations run: their speed decays when nothing comes.
    QTimer *m_speedTicker = nullptr;
    LocalModelList m_installed;
    DownloadProgressMap m_downloading;
    RepositoryIdSet m_activeInstalls;
    QList<RemoteModel> m_installing;
    DownloadErrorMap m_downloadError;
};
