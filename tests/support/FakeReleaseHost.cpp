/*
 * Packs one executable into a gzip tar archive and offers it over HTTP at the x64 and arm64
 * download paths. The constructor runs the whole sequence: build the archive, hash it, then
 * register the routes. A failure stops it before any route exists and leaves the reason in
 * m_error, which isValid() tests. Both paths answer with the same file, so its size and SHA-256
 * hold for either.
 */
#include "FakeReleaseHost.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

FakeReleaseHost::FakeReleaseHost(const QString &executable, const QString &pathInArchive, quint16 port,
                                 QObject *parent)
    : QObject(parent)
    , m_server(port)
{
    if (!buildArchive(executable, pathInArchive)) {
        qWarning("FakeReleaseHost: %s", qPrintable(m_error));
        return;
    }
    for (const QString &arch : {QStringLiteral("x64"), QStringLiteral("arm64")}) {
        m_server.route("GET", archivePath(arch), [this](const HttpRequest &, HttpResponder *responder) {
            responder->sendFile(200, m_archive, {{"Content-Type", "application/octet-stream"}});
        });
    }
}

QString FakeReleaseHost::archiveName(const QString &arch)
{
    return QStringLiteral("llama-%1-bin-ubuntu-%2.tar.gz").arg(QLatin1String(tag), arch);
}

QString FakeReleaseHost::archivePath(const QString &arch)
{
    return QStringLiteral("/ggml-org/llama.cpp/releases/download/%1/").arg(QLatin1String(tag)) + archiveName(arch);
}

qint64 FakeReleaseHost::archiveSize() const
{
    return QFileInfo(m_archive).size();
}

bool FakeReleaseHost::buildArchive(const QString &executable, const QString &pathInArchive)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    if (!QFileInfo(executable).isFile()) {
        m_error = QStringLiteral("no executable at ") + executable;
        return false;
    }
    const QString root = m_dir.filePath(QStringLiteral("root"));
    const QString packed = root + u'/' + pathInArchive;
    // QFile::copy creates no directories, so the parent path is made first.
    if (!QDir().mkpath(QFileInfo(packed).absolutePath()) || !QFile::copy(executable, packed)) {
        m_error = QStringLiteral("cannot copy %1 to %2").arg(executable, packed);
        return false;
    }
    // tar records these mode bits, so the unpacked file can be run even if the source's bits were
    // narrower.
    QFile::setPermissions(packed, QFile::permissions(packed) | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther
                                      | QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);

    // The archive holds one top-level directory, as the real release does.
    const QString topLevel = pathInArchive.section(u'/', 0, 0);
    // The archive lies beside root, not in it, so tar does not pack its own output.
    m_archive = m_dir.filePath(archiveName(QStringLiteral("any")));
    QProcess tar;
    // With -C the entries are relative to root: the default path is stored as
    // llama-b8967/llama-server, without the temporary directory.
    tar.start(QStringLiteral("/usr/bin/tar"), {QStringLiteral("-czf"), m_archive, QStringLiteral("-C"), root, topLevel});
    if (!tar.waitForFinished(30000) || tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
        m_error = QStringLiteral("tar failed: ") + tar.errorString() + u' ' + QString::fromLocal8Bit(tar.readAllStandardError());
        return false;
    }

    // The hash covers the compressed file, so it can be taken only after tar has ended.
    QFile archive(m_archive);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!archive.open(QIODevice::ReadOnly) || !hash.addData(&archive)) {
        m_error = QStringLiteral("cannot read ") + m_archive;
        return false;
    }
    m_sha256 = hash.result().toHex();
    return true;
}
