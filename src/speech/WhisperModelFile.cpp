/*
 * Goes from the cheapest test to the dearest, so a file of the wrong size is refused without being
 * hashed.
 */
#include "speech/WhisperModelFile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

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
    // toHex() gives lower-case digits, so an upper-case `sha256` would never match. A read error
    // gets the same message as a wrong digest.
    if (!hash.addData(&file) || hash.result().toHex() != sha256)
        return QStringLiteral("le modèle de reconnaissance vocale « %1 » est incomplet ou abîmé.").arg(info.fileName());
    return std::nullopt;
}
