#include "catalogue/GgufFile.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QtEndian>

namespace GgufFile {

std::optional<QString> headerProblem(QByteArrayView head)
{
    if (head.size() < 4 || head.first(4) != QByteArrayView("GGUF"))
        return QStringLiteral("ce n'est pas un fichier GGUF");
    if (head.size() < headerSize)
        return QStringLiteral("le fichier est tronqué");
    const quint32 version = qFromLittleEndian<quint32>(head.data() + 4);
    if (version < 2 || version > 3)
        return QStringLiteral("version GGUF %1 non prise en charge").arg(version);
    return std::nullopt;
}

bool isSplitPart(const QString &fileName)
{
    static const QRegularExpression part(QStringLiteral("-\\d{5}-of-\\d{5}\\.gguf$"),
                                         QRegularExpression::CaseInsensitiveOption);
    return part.match(fileName).hasMatch();
}

QString quantFromFileName(const QString &fileName)
{
    static const QRegularExpression quant(
        QStringLiteral("(?:^|[-_.])((?:I?Q\\d(?:_[A-Z0-9]+)*)|BF16|F16|F32)(?=[-_.]|$)"),
        QRegularExpression::CaseInsensitiveOption);
    const QString base = QFileInfo(fileName).completeBaseName();
    QString found;
    for (auto it = quant.globalMatch(base); it.hasNext();)
        found = it.next().captured(1);
    return found.isEmpty() ? QStringLiteral("gguf") : found.toUpper();
}

LocalModel importedRecord(const QString &fileName, qint64 size)
{
    const QString name = QFileInfo(fileName).completeBaseName();
    return LocalModel{QStringLiteral("local/") + name, name, QStringLiteral("local"), fileName, size,
                      quantFromFileName(fileName), QDateTime::currentDateTimeUtc()};
}

} // namespace GgufFile
