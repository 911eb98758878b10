/*
 * Serves a model hub from memory: three routes on an embedded HTTP server hand each request to a
 * search, a detail or a file handler. Search and detail answers start from stored JSON text, which
 * is parsed anew for each request so that a malformed body can be passed through untouched. Files
 * are records keyed by decoded path, holding either a size and seed, from which the bytes are
 * computed on demand, or a path on disk. The pattern generator feeds both the transfers and the
 * checksums, so the hash a detail lists agrees with the bytes a download delivers.
 */
#include "FakeHub.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

// Tells an unknown repository from a missing file once a lookup has failed. The first group is
// "owner/name"; any single segment is accepted as the revision, so this is wider than the "main"
// that filePath() builds.
const QRegularExpression resolvePattern(
    QRegularExpression::anchoredPattern(QStringLiteral("/([^/]+/[^/]+)/resolve/[^/]+/(.+)")));

QByteArray hubError(const char *message)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), QString::fromLatin1(message)}})
        .toJson(QJsonDocument::Compact);
}

// A splitmix64 finaliser over 8-byte blocks: cheap enough for gigabytes, and every block
// differs, so a body that is shifted, repeated or missing a piece never matches by chance.
inline quint64 patternBlock(quint64 block, quint32 seed)
{
    // The seed is raised by one so that block 0 of seed 0 does not start from z = 0, which the
    // steps below would leave at 0, giving eight zero bytes. Unsigned arithmetic wraps, so large
    // block numbers are well defined.
    quint64 z = block * 0x9E3779B97F4A7C15ull + (quint64(seed) + 1) * 0xD1B54A32D192ED03ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// An empty optional means "not an array", which callers must keep apart from a valid empty array:
// serveSearch() sends the former back raw and filters the latter.
std::optional<QJsonArray> parseArray(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    return document.array();
}

std::optional<QJsonObject> parseObject(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace

FakeHub::FakeHub(quint16 port, QObject *parent)
    : QObject(parent)
    , m_server(port)
{
    // The order matters, as the first matching route wins. The catch-all must come last, or it
    // would swallow searches and details; it also receives non-GET requests to the API paths,
    // which serveFile() answers 404.
    m_server.route("GET", QString::fromLatin1(searchPath),
                   [this](const HttpRequest &request, HttpResponder *responder) { serveSearch(request, responder); });
    m_server.route("GET", QRegularExpression(QStringLiteral("/api/models/(.+)")),
                   [this](const HttpRequest &request, HttpResponder *responder) { serveDetail(request, responder); });
    m_server.route({}, QRegularExpression(QStringLiteral(".*")),
                   [this](const HttpRequest &request, HttpResponder *responder) { serveFile(request, responder); });
    loadFixtures();
}

QString FakeHub::fixturesDir()
{
    return QStringLiteral(NIMBREL_FIXTURES_DIR "/hub");
}

bool FakeHub::loadFixtures(const QString &dir)
{
    // Cleared before anything is opened, so a failed load leaves no mix of old and new fixtures.
    // Files already added stay served.
    m_search.clear();
    m_details.clear();

    QFile search(dir + QStringLiteral("/search.json"));
    if (!search.open(QIODevice::ReadOnly)) {
        qWarning("FakeHub: no search listing at %s", qPrintable(search.fileName()));
        return false;
    }
    m_search = search.readAll();
    bool ok = parseArray(m_search).has_value();

    const QString modelsDir = dir + QStringLiteral("/models");
    QDirIterator it(modelsDir, {QStringLiteral("*.json")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly)) {
            ok = false;
            continue;
        }
        // models/{owner}/{name}.json
        const QString relative = QDir(modelsDir).relativeFilePath(file.fileName());
        // The repository id comes from the location: "owner/name.json" loses its last five
        // characters and becomes "owner/name".
        const QString repoId = relative.chopped(int(qstrlen(".json")));
        const QByteArray json = file.readAll();
        const std::optional<QJsonObject> object = parseObject(json);
        if (!object || object->value(QStringLiteral("id")).toString() != repoId) {
            qWarning("FakeHub: %s is not the detail of %s", qPrintable(file.fileName()), qPrintable(repoId));
            ok = false;
        }
        // A detail that failed the check is still stored under the id from its path, so it can be
        // served as it is; only the return value and the warning report it.
        m_details.insert(repoId, json);
    }
    return ok;
}

void FakeHub::setSearchResults(const QByteArray &json)
{
    m_search = json;
}

void FakeHub::setDetail(const QString &repoId, const QByteArray &json)
{
    m_details.insert(repoId, json);
}

void FakeHub::removeDetail(const QString &repoId)
{
    m_details.remove(repoId);
}

QString FakeHub::filePath(const QString &repoId, const QString &fileName)
{
    return u'/' + repoId + QStringLiteral("/resolve/main/") + fileName;
}

QUrl FakeHub::fileUrl(const QString &repoId, const QString &fileName) const
{
    QUrl url = baseUrl();
    url.setPath(filePath(repoId, fileName));
    return url;
}

void FakeHub::addFile(const QString &path, qint64 size, quint32 seed)
{
    // Replaces any file already at this path. No cached checksum needs dropping, because the cache
    // key includes size and seed.
    m_files.insert(path, File{size, seed, {}});
}

void FakeHub::addFileFromDisk(const QString &path, const QString &localPath)
{
    m_files.insert(path, File{0, 0, localPath});
}

// Works from the details held at the time of the call, so load or set them first. Siblings without
// a name or a numeric size are skipped, and a file already added at the same path is replaced by a
// generated one with seed 0.
void FakeHub::addFixtureFiles()
{
    for (auto it = m_details.cbegin(); it != m_details.cend(); ++it) {
        const std::optional<QJsonObject> detail = parseObject(it.value());
        if (!detail)
            continue;
        for (const QJsonValue sibling : detail->value(QStringLiteral("siblings")).toArray()) {
            const QJsonObject object = sibling.toObject();
            const QString name = object.value(QStringLiteral("rfilename")).toString();
            if (!name.isEmpty() && object.value(QStringLiteral("size")).isDouble())
                addFile(filePath(it.key(), name), qint64(object.value(QStringLiteral("size")).toDouble()));
        }
    }
}

void FakeHub::removeFile(const QString &path)
{
    m_files.remove(path);
}

QByteArray FakeHub::pattern(qint64 offset, qint64 length, quint32 seed)
{
    QByteArray bytes(length, Qt::Uninitialized);
    char *out = bytes.data();
    qint64 position = offset;
    const qint64 end = offset + length;
    while (position < end) {
        const quint64 block = patternBlock(quint64(position) / 8, seed);
        // Starts inside a block when the offset is not a multiple of 8: offset 13, length 5 takes
        // bytes 5 to 7 of block 1, then bytes 0 and 1 of block 2. The content therefore does not
        // depend on how reads are split, and shifting low byte first makes it the same on any byte
        // order.
        for (int shift = int(position % 8); shift < 8 && position < end; ++shift, ++position)
            *out++ = char((block >> (8 * shift)) & 0xff);
    }
    return bytes;
}

qint64 FakeHub::fileSize(const QString &path) const
{
    const auto it = m_files.constFind(path);
    if (it == m_files.cend())
        return -1;
    return it->localPath.isEmpty() ? it->size : QFileInfo(it->localPath).size();
}

QByteArray FakeHub::fileSha256(const QString &path) const
{
    const auto it = m_files.constFind(path);
    if (it == m_files.cend())
        return {};
    const QString key = path + u'|' + QString::number(it->size) + u'|' + QString::number(it->seed);
    // Only generated files use the cache. A file on disk can change between two calls under the
    // same key, so it is hashed again each time.
    if (it->localPath.isEmpty() && m_checksums.contains(key))
        return m_checksums.value(key);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!it->localPath.isEmpty()) {
        QFile file(it->localPath);
        if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
            return {};
    } else {
        // Hashes in pieces of 1 MiB to keep memory flat: 2.5 MiB goes through as two full steps
        // and one of 524288 bytes. A size of 0 skips the loop and yields the hash of empty input.
        constexpr qint64 step = 1 << 20;
        for (qint64 offset = 0; offset < it->size; offset += step)
            hash.addData(pattern(offset, qMin(step, it->size - offset), it->seed));
        m_checksums.insert(key, hash.result().toHex());
    }
    return hash.result().toHex();
}

void FakeHub::serveSearch(const HttpRequest &request, HttpResponder *responder) const
{
    std::optional<QJsonArray> all = parseArray(m_search);
    if (!all) {
        responder->sendJson(200, m_search);
        return;
    }
    // The Hub matches the search text anywhere in the repository id, ignoring case.
    const QUrlQuery query = request.query();
    // Without a "search" item the text is empty, and since every string contains the empty string,
    // the whole listing matches.
    const QString text = query.queryItemValue(QStringLiteral("search"), QUrl::FullyDecoded);
    bool limited = false;
    // A missing or non-numeric limit leaves `limited` false, so nothing is cut. A limit of 0 or
    // below yields an empty array.
    const int limit = query.queryItemValue(QStringLiteral("limit")).toInt(&limited);
    QJsonArray found;
    for (const QJsonValue model : *all) {
        if (limited && found.size() >= limit)
            break;
        if (model.toObject().value(QStringLiteral("id")).toString().contains(text, Qt::CaseInsensitive))
            found.append(model);
    }
    responder->sendJson(200, QJsonDocument(found).toJson(QJsonDocument::Compact));
}

void FakeHub::serveDetail(const HttpRequest &request, HttpResponder *responder) const
{
    const QString repoId = request.captures.value(0);
    const auto it = m_details.constFind(repoId);
    if (it == m_details.cend()) {
        responder->send(401, hubError("Repository not found"),
                        {{"Content-Type", "application/json; charset=utf-8"}, {"X-Error-Code", "RepoNotFound"}});
        return;
    }
    std::optional<QJsonObject> detail = parseObject(it.value());
    if (!detail) {
        responder->sendJson(200, it.value());
        return;
    }
    // Only the exact value "true" counts; "blobs=1" gets the reduced listing below.
    if (request.query().queryItemValue(QStringLiteral("blobs")) == QLatin1String("true")) {
        responder->sendJson(200, QJsonDocument(withServedChecksums(repoId, *detail)).toJson(QJsonDocument::Compact));
        return;
    }
    // Without blobs=true the Hub lists file names only: no size, blob id or LFS facts.
    QJsonArray siblings;
    for (const QJsonValue sibling : detail->value(QStringLiteral("siblings")).toArray())
        siblings.append(QJsonObject{{QStringLiteral("rfilename"), sibling.toObject().value(QStringLiteral("rfilename"))}});
    // Keeps a detail that never had siblings from gaining an empty list.
    if (detail->contains(QStringLiteral("siblings")))
        detail->insert(QStringLiteral("siblings"), siblings);
    detail->remove(QStringLiteral("usedStorage"));
    responder->sendJson(200, QJsonDocument(*detail).toJson(QJsonDocument::Compact));
}

// Edits its own copy, so the stored detail keeps the values it was given and a later change of
// file or switch takes effect on the next request.
QJsonObject FakeHub::withServedChecksums(const QString &repoId, QJsonObject detail) const
{
    QJsonArray siblings = detail.value(QStringLiteral("siblings")).toArray();
    for (qsizetype i = 0; i < siblings.size(); ++i) {
        QJsonObject sibling = siblings.at(i).toObject();
        const QString path = filePath(repoId, sibling.value(QStringLiteral("rfilename")).toString());
        // An entry stays as given when the switch is off, when it is not kept in LFS, or when no
        // file is served at its path.
        if (!m_listsServedChecksums || !sibling.contains(QStringLiteral("lfs")) || !m_files.contains(path))
            continue;
        // The fixtures list the real Hub's sizes and checksums, of bytes this Hub may not
        // serve (a file replaced by a small model of the disk).
        constexpr qint64 largestHashed = 64 * 1024 * 1024;
        const qint64 size = fileSize(path);
        sibling.insert(QStringLiteral("size"), size);
        // A file of exactly 67108864 bytes is still hashed. One byte more and the whole "lfs"
        // object goes, since its checksum might describe other bytes; the served size remains
        // listed.
        if (size <= largestHashed) {
            QJsonObject lfs = sibling.value(QStringLiteral("lfs")).toObject();
            lfs.insert(QStringLiteral("sha256"), QString::fromLatin1(fileSha256(path)));
            lfs.insert(QStringLiteral("size"), size);
            sibling.insert(QStringLiteral("lfs"), lfs);
        } else {
            sibling.remove(QStringLiteral("lfs"));
        }
        // at() returned a copy, so the changed entry has to be written back.
        siblings.replace(i, sibling);
    }
    if (detail.contains(QStringLiteral("siblings")))
        detail.insert(QStringLiteral("siblings"), siblings);
    return detail;
}

bool FakeHub::knowsRepository(const QString &repoId) const
{
    if (m_details.contains(repoId))
        return true;
    // The closing slash stops "a/b" from being recognised through a file of "a/bc". Files alone
    // make a repository known, even without a detail.
    const QString prefix = u'/' + repoId + u'/';
    return std::any_of(m_files.keyBegin(), m_files.keyEnd(),
                       [&prefix](const QString &path) { return path.startsWith(prefix); });
}

void FakeHub::serveFile(const HttpRequest &request, HttpResponder *responder) const
{
    const QString path = request.path();
    const auto it = m_files.constFind(path);
    // Other methods are refused even on an existing path. That path's own prefix makes its
    // repository known, so the answer is then 404, not 401.
    if (it == m_files.cend() || (request.method != "GET" && request.method != "HEAD")) {
        const QRegularExpressionMatch resolve = resolvePattern.match(path);
        if (resolve.hasMatch() && !knowsRepository(resolve.captured(1))) {
            responder->send(401, hubError("Repository not found"),
                            {{"Content-Type", "application/json; charset=utf-8"}, {"X-Error-Code", "RepoNotFound"}});
        } else {
            responder->send(404, hubError("Entry not found"),
                            {{"Content-Type", "application/json; charset=utf-8"}, {"X-Error-Code", "EntryNotFound"}});
        }
        return;
    }
    const HttpHeaders headers{{"Content-Type", "application/octet-stream"}};
    // Files on disk go out whole, with no ETag and no regard to a Range header.
    if (!it->localPath.isEmpty()) {
        responder->sendFile(200, it->localPath, headers);
        return;
    }
    const qint64 size = it->size;
    const quint32 seed = it->seed;
    qint64 start = 0;
    // Only one open-ended range is understood. "bytes=5-10" or "bytes=-5" does not match and gets
    // the whole file with 200.
    static const QRegularExpression range(QStringLiteral(R"(^bytes=(\d+)-$)"));
    const QRegularExpressionMatch asked = range.match(QString::fromLatin1(request.header("Range")));
    HttpHeaders answerHeaders = headers;
    // A strong validator per content, as the Hub's file hosts send; a range asked "If-Range"
    // another one gets the whole file.
    const QByteArray etag = '"' + QByteArray::number(seed) + '-' + QByteArray::number(size) + '"';
    answerHeaders.append({"ETag", etag});
    const QByteArray ifRange = request.header("If-Range");
    if (m_honoursRanges && asked.hasMatch() && (ifRange.isEmpty() || ifRange == etag)) {
        start = asked.captured(1).toLongLong();
        if (start >= size) {
            responder->send(416, QByteArray(), {{"Content-Range", "bytes */" + QByteArray::number(size)}});
            return;
        }
        // The last position is inclusive: "bytes=40-" on 100 bytes gives "bytes 40-99/100" and a
        // body of 60 bytes.
        answerHeaders.append({"Content-Range", "bytes " + QByteArray::number(start) + '-' + QByteArray::number(size - 1)
                                                   + '/' + QByteArray::number(size)});
    }
    // The position lives on the heap because the source runs after this handler has returned, and
    // copies of the std::function must share one position. Size and seed are captured by value, so
    // removing the file does not disturb a transfer under way.
    auto offset = std::make_shared<qint64>(start);
    responder->sendSource(start > 0 ? 206 : 200, size - start, [offset, size, seed](qint64 maxBytes) {
        // At the end of the file the length comes to 0, and the empty piece tells the responder
        // that the body is complete.
        const QByteArray piece = pattern(*offset, qMin(maxBytes, size - *offset), seed);
        *offset += piece.size();
        return piece;
    }, answerHeaders);
}
