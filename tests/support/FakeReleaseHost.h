#pragma once

// A stand-in for the llama.cpp release downloads on 127.0.0.1. At construction it packs the
// given executable into a real gzip tar archive laid out like a release (llama-b8967/llama-server)
// with /usr/bin/tar, and serves that archive at the release path for both architectures. The
// archive's SHA-256 is known, so a test can pin it the way the engine code pins the real one.

#include "FakeHttpServer.h"

#include <QTemporaryDir>

class FakeReleaseHost : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *tag = "b8967";

    // `pathInArchive` is where the executable lies inside the archive; any other value than the
    // default gives an archive that unpacks without llama-b8967/llama-server.
    explicit FakeReleaseHost(const QString &executable,
                             const QString &pathInArchive = QStringLiteral("llama-b8967/llama-server"),
                             quint16 port = 0, QObject *parent = nullptr);

    bool isValid() const { return m_error.isEmpty(); }
    QString errorString() const { return m_error; }

    static QString archiveName(const QString &arch); // "llama-b8967-bin-ubuntu-" + arch + ".tar.gz"
    static QString archivePath(const QString &arch); // "/ggml-org/llama.cpp/releases/download/b8967/" + name
    QUrl baseUrl() const { return m_server.baseUrl(); } // what NIMBREL_ENGINE_BASE_URL is set to
    QUrl archiveUrl(const QString &arch) const { return m_server.url(archivePath(arch)); }

    QString archiveFile() const { return m_archive; } // the archive on disk, as served
    qint64 archiveSize() const;
    QByteArray archiveSha256() const { return m_sha256; } // lower-case hex

    void setFault(const QString &path, const Fault &fault) { m_server.setFault(path, fault); }
    void clearFault(const QString &path) { m_server.clearFault(path); }
    void clearFaults() { m_server.clearFaults(); }

    QList<HttpRequest> requests() const { return m_server.requests(); }
    int requestCount(const QString &path) const { return m_server.requestCount(path); }
    FakeHttpServer &server() { return m_server; }

private:
    bool buildArchive(const QString &executable, const QString &pathInArchive);

    FakeHttpServer m_server;
    QTemporaryDir m_dir;
    QString m_archive;
    QByteArray m_sha256;
    QString m_error;
};
