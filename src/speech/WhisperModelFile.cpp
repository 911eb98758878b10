#include "speech/WhisperModelFile.h"

#include "catalogue/HuggingFaceClient.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

WhisperModelFile onTheHub(const QString &directory, const QString &fileName, qint64 size, const QByteArray &sha256)
{
    const QUrl url(HuggingFaceClient::baseURL() + QStringLiteral("/ggerganov/whisper.cpp/resolve/main/") + fileName);
    return {QDir(directory).filePath(fileName), size, sha256, url};
}

} // namespace

WhisperModelFile WhisperModelFile::base(const QString &directory)
{
    return onTheHub(directory, QStringLiteral("ggml-base-q5_1.bin"), 59707625,
                    "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898");
}

WhisperModelFile WhisperModelFile::small(const QString &directory)
{
    return onTheHub(directory, QStringLiteral("ggml-small-q5_1.bin"), 190085487,
                    "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb");
}

std::optional<QString> WhisperModelFile::problem() const
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("le modèle de reconnaissance vocale « %1 » est absent.").arg(info.fileName());
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly))
        return QStringLiteral("le modèle de reconnaissance vocale « %1 » est illisible.").arg(info.fileName());
    if (file.size() != size)
        return QStringLiteral("le modèle de reconnaissance vocale « %1 » est incomplet ou abîmé.").arg(info.fileName());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file) || hash.result().toHex() != sha256)
        return QStringLiteral("le modèle de reconnaissance vocale « %1 » est incomplet ou abîmé.").arg(info.fileName());
    return std::nullopt;
}
