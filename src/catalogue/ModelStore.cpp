/*
 * Holds the list of installed models in memory and mirrors it to the registry file. Construction
 * reads the file once, lookups scan the list, and both removals delete from disk first, then drop
 * the entries, save the list and announce the change. An entry is identified by its id and file
 * name together, while its folder is derived from the id alone. Several entries can therefore
 * share a folder, even under different ids, and that decides how much a removal may delete.
 */
#include "catalogue/ModelStore.h"

#include "catalogue/DownloadManager.h"
#include "catalogue/TransferRate.h"
#include "core/AppPaths.h"
#include "core/SafePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace {

QByteArray encode(const LocalModelList &models)
{
    QJsonArray array;
    for (const LocalModel &model : models)
        array.append(model.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// The count is given only when something was kept too: with 2 of 5 entries rejected it reads 2,
// but with 5 of 5 rejected the registry is called unreadable as a whole. An empty asidePath
// selects the ending that warns that changes will not be saved.
QString setAsideNotice(const ModelStore::Decoded &decoded, const QString &asidePath)
{
    QString what;
    if (decoded.rejected > 0 && !decoded.models.isEmpty())
        what = decoded.rejected == 1
                   ? QStringLiteral("Le registre des modèles était en partie illisible : 1 entrée n'a pas pu être lue.")
                   : QStringLiteral("Le registre des modèles était en partie illisible : %1 entrées n'ont pas pu être lues.")
                         .arg(decoded.rejected);
    else
        what = QStringLiteral("Le registre des modèles était illisible.");
    if (asidePath.isEmpty())
        return what + QStringLiteral(" Il n'a pas pu être mis de côté : aucun changement n'y sera enregistré.");
    return what + QStringLiteral(" Le fichier d'origine est conservé sous le nom %1.").arg(QFileInfo(asidePath).fileName());
}

} // namespace

ModelStore::ModelStore(QObject *parent)
    : QObject(parent)
    , m_file(AppPaths::registryURL())
{
    AppPaths::ensure();
    // Downloads cut short by a quit or a crash leave hidden files of up to several
    // gigabytes; nothing resumes them across launches.
    DownloadManager::sweepLeftovers(AppPaths::modelsDir());
    DownloadManager::sweepLeftovers(AppPaths::engineDir());
    loadRegistry();
}

ModelStore::~ModelStore() = default;

// Runs inside the constructor, before anyone can connect to the store, so it emits nothing: the
// notice has to be read from the property afterwards. A registry that does not exist leaves the
// defaults, an empty list that counts as whole, so a first launch sets nothing aside and shows no
// notice.
void ModelStore::loadRegistry()
{
    const std::optional<QByteArray> bytes = m_file.read();
    Decoded decoded;
    if (bytes) {
        decoded = decode(*bytes);
    } else if (QFileInfo::exists(m_file.path())) {
        decoded.whole = false; // there, but it cannot be opened
    }
    m_installed = decoded.models;
    if (decoded.whole)
        return;
    // Set the file aside now and write what could be read, so that neither the entries lost
    // nor the ones kept depend on a later save.
    m_file.markUnreadable();
    m_file.write(encode(m_installed));
    m_registryNotice = setAsideNotice(decoded, m_file.setAsidePath());
}

void ModelStore::clearRegistryNotice()
{
    if (m_registryNotice.isEmpty())
        return;
    m_registryNotice.clear();
    Q_EMIT registryNoticeChanged();
}

ModelStore::Decoded ModelStore::decode(const QByteArray &bytes)
{
    Decoded decoded;
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    // Empty or malformed bytes give a null document and end here too, with rejected still 0.
    if (!document.isArray()) {
        decoded.whole = false;
        return decoded;
    }
    QSet<QString> seen;
    for (const QJsonValue &value : document.array()) {
        const std::optional<LocalModel> model = LocalModel::fromJson(value);
        if (!model) {
            decoded.whole = false;
            ++decoded.rejected;
            continue;
        }
        // A duplicate is skipped without counting as damage. For the entries A, A and one that
        // does not decode, the result is one model, rejected 1 and whole false; for A, A alone,
        // whole stays true and the second copy disappears from the file at the next save.
        const QString key = model->id + QLatin1Char('|') + model->fileName;
        if (seen.contains(key))
            continue;
        seen.insert(key);
        decoded.models.append(*model);
    }
    return decoded;
}

// Drops the whole flag and the rejected count, so a caller cannot tell an absent registry from an
// unreadable one; the file itself is left as it is.
LocalModelList ModelStore::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return decode(file.readAll()).models;
}

void ModelStore::save()
{
    m_file.write(encode(m_installed));
}

// With several files of one repository installed, this is the first in registry order.
std::optional<LocalModel> ModelStore::installedModel(const QString &id) const
{
    for (const LocalModel &model : m_installed) {
        if (model.id == id)
            return model;
    }
    return std::nullopt;
}

bool ModelStore::isInstalled(const QString &id) const
{
    return installedModel(id).has_value();
}

bool ModelStore::isInstalled(const QString &id, const QString &fileName) const
{
    return std::any_of(m_installed.cbegin(), m_installed.cend(),
                       [&](const LocalModel &entry) { return entry.id == id && entry.fileName == fileName; });
}

LocalModelList ModelStore::installedFiles(const QString &id) const
{
    LocalModelList files;
    for (const LocalModel &entry : m_installed) {
        if (entry.id == id)
            files << entry;
    }
    return files;
}

qint64 ModelStore::freeDiskSpace() const
{
    return DownloadManager::freeSpace(AppPaths::modelsDir());
}

// Returns the other id that maps to the same folder. Running installations are checked as well,
// because they join m_installed only once they succeed. The id itself is skipped, so a second file
// of the same repository is no conflict.
std::optional<QString> ModelStore::folderConflict(const QString &id) const
{
    const QString folder = LocalModel::directoryName(id);
    for (const LocalModel &entry : m_installed) {
        if (entry.id != id && LocalModel::directoryName(entry.id) == folder)
            return entry.id;
    }
    for (const QString &active : m_activeInstalls) {
        if (active != id && LocalModel::directoryName(active) == folder)
            return active;
    }
    return std::nullopt;
}

void ModelStore::remove(const LocalModel &model)
{
    // The id may come from anywhere a LocalModel can be built: never delete a directory
    // that does not lie strictly inside Models/.
    const QString directory = model.directory();
    if (SafePath::isSafeRelativePath(model.id) && SafePath::isStrictlyInside(directory, AppPaths::modelsDir())) {
        if (folderConflict(model.id)) {
            // Another repository's files live here too: take only this one's.
            for (const LocalModel &entry : std::as_const(m_installed)) {
                if (entry.id == model.id && SafePath::isStrictlyInside(entry.fileURL(), directory))
                    QFile::remove(entry.fileURL());
            }
        } else if (QFileInfo(directory).isDir()) {
            QDir(directory).removeRecursively();
        }
    }

    // Runs whatever happened on disk: entries are dropped even when the path check above refused
    // to delete anything.
    const qsizetype removed = m_installed.removeIf(
        [&](const LocalModel &entry) { return entry.id == model.id; });
    save();
    if (removed > 0)
        Q_EMIT installedChanged();
}

void ModelStore::removeFile(const LocalModel &entry)
{
    const auto same = [&entry](const LocalModel &other) { return other.id == entry.id && other.fileName == entry.fileName; };
    // An entry that is not registered is ignored, so no file is ever deleted on its behalf.
    if (!std::any_of(m_installed.cbegin(), m_installed.cend(), same))
        return;
    // With no other entry left to need the shared files, the whole folder can go.
    if (installedFiles(entry.id).size() == 1) {
        remove(entry);
        return;
    }
    // The parts of a split model share the first part's stem: "<stem>-0000k-of-0000n.gguf".
    QStringList names{entry.fileName};
    const RemoteModel::Sibling first{entry.fileName, std::nullopt, {}};
    if (const auto [index, count] = first.splitPart(); index == 1 && count > 1) {
        // The suffix has a fixed length of 20 characters, since both numbers are padded to five
        // digits. For "m-00001-of-00003.gguf" the stem is "m", and the loop adds
        // "m-00002-of-00003.gguf" and "m-00003-of-00003.gguf".
        const QString stem = entry.fileName.chopped(int(qstrlen("-00001-of-00003.gguf")));
        for (int part = 2; part <= count; ++part)
            names << QStringLiteral("%1-%2-of-%3.gguf").arg(stem).arg(part, 5, 10, QLatin1Char('0')).arg(count, 5, 10, QLatin1Char('0'));
    }
    const QString directory = entry.directory();
    if (SafePath::isSafeRelativePath(entry.id) && SafePath::isStrictlyInside(directory, AppPaths::modelsDir())) {
        for (const QString &name : std::as_const(names)) {
            const QString path = QDir(directory).filePath(name);
            // File names come from the entry, so each is checked separately from the folder; one
            // that fails is skipped and the others are still deleted.
            if (SafePath::isSafeRelativePath(name) && SafePath::isStrictlyInside(path, directory))
                QFile::remove(path);
        }
    }
    m_installed.removeIf(same);
    save();
    Q_EMIT installedChanged();
}
