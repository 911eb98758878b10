#pragma once

// A stand-in for the Hugging Face Hub on 127.0.0.1: the model search and detail JSON API, and
// repository files under /{owner}/{name}/resolve/main/{path}. Search and detail bodies come
// from the fixtures under tests/fixtures/hub (or are set by a test); files are either generated
// on the fly from a deterministic byte pattern (any size, never held in memory) or streamed
// from a real file on disk. Faults are scripted per path.
//
// Like the real Hub, the detail lists sibling sizes and checksums only when asked with
// "?blobs=true" (a served file kept in LFS is listed with its own size, and with its own SHA-256
// up to 64 MiB, none beyond, as hashing gigabytes on every request would stall the tests), an
// unknown repository answers 401 (X-Error-Code: RepoNotFound) and a missing file in a known
// repository answers 404 (X-Error-Code: EntryNotFound).

#include "FakeHttpServer.h"

#include <QHash>
#include <QJsonObject>
#include <QMap>

class FakeHub : public QObject
{
    Q_OBJECT

public:
    // Listens on 127.0.0.1 at `port` (0: any free port) and loads the fixtures of fixturesDir().
    explicit FakeHub(quint16 port = 0, QObject *parent = nullptr);

    static QString fixturesDir(); // tests/fixtures/hub in the source tree

    // Replaces the search listing and every detail with search.json and models/{owner}/{name}.json
    // from `dir`. False (with a warning) when a file is missing or is not JSON of the right shape.
    bool loadFixtures(const QString &dir = fixturesDir());
    // The body behind every search, before it is filtered by "search" and cut to "limit".
    // A body that is not a JSON array is served as it is.
    void setSearchResults(const QByteArray &json);
    // The detail of one repository as served with blobs=true; anything that is not a JSON object
    // is served as it is.
    void setDetail(const QString &repoId, const QByteArray &json);
    void removeDetail(const QString &repoId);
    QStringList repoIds() const { return m_details.keys(); } // repositories with a detail, sorted
    QByteArray detail(const QString &repoId) const { return m_details.value(repoId); }
    QByteArray searchResults() const { return m_search; }

    // "/owner/name/resolve/main/sub/file.gguf": the decoded path files are keyed by.
    static QString filePath(const QString &repoId, const QString &fileName);
    QUrl fileUrl(const QString &repoId, const QString &fileName) const;

    // A file of `size` bytes of pattern(offset, ..., seed), at any server path.
    void addFile(const QString &path, qint64 size, quint32 seed = 0);
    // A file streamed from disk (read when asked, so it may be replaced between requests).
    void addFileFromDisk(const QString &path, const QString &localPath);
    // Every sibling of every loaded detail, generated at the size the detail lists.
    void addFixtureFiles();
    void removeFile(const QString &path);
    // Generated files answer "Range: bytes=N-" with 206 and the rest of the file, as the
    // Hub's file hosts do; off, they answer 200 with the whole file whatever the range.
    void setHonoursRanges(bool honours) { m_honoursRanges = honours; }
    bool hasFile(const QString &path) const { return m_files.contains(path); }
    // Off, details list the sizes and checksums they were given, right or wrong.
    void setListsServedChecksums(bool lists) { m_listsServedChecksums = lists; }

    // The generated content: bytes [offset, offset + length) of the pattern for `seed`.
    // Not periodic at any small period, so a shifted, repeated or dropped piece shows.
    static QByteArray pattern(qint64 offset, qint64 length, quint32 seed = 0);
    // Lower-case hex SHA-256 of a file as served; empty for an unknown path.
    QByteArray fileSha256(const QString &path) const;
    qint64 fileSize(const QString &path) const; // -1 for an unknown path

    void setFault(const QString &path, const Fault &fault) { m_server.setFault(path, fault); }
    void clearFault(const QString &path) { m_server.clearFault(path); }
    void clearFaults() { m_server.clearFaults(); }

    QUrl baseUrl() const { return m_server.baseUrl(); } // what HF_ENDPOINT is set to
    quint16 port() const { return m_server.port(); }
    QList<HttpRequest> requests() const { return m_server.requests(); }
    int requestCount(const QString &path) const { return m_server.requestCount(path); }
    void clearRequests() { m_server.clearRequests(); }
    FakeHttpServer &server() { return m_server; }

    static constexpr const char *searchPath = "/api/models";

private:
    struct File
    {
        qint64 size = 0;
        quint32 seed = 0;
        QString localPath; // when set, the file is streamed from here
    };

    void serveSearch(const HttpRequest &request, HttpResponder *responder) const;
    void serveDetail(const HttpRequest &request, HttpResponder *responder) const;
    void serveFile(const HttpRequest &request, HttpResponder *responder) const;
    bool knowsRepository(const QString &repoId) const;
    QJsonObject withServedChecksums(const QString &repoId, QJsonObject detail) const;

    FakeHttpServer m_server;
    QByteArray m_search;
    QMap<QString, QByteArray> m_details;
    QHash<QString, File> m_files;
    bool m_honoursRanges = true;
    bool m_listsServedChecksums = true;
    mutable QHash<QString, QByteArray> m_checksums; // generated files: "path|size|seed" → hex
};
