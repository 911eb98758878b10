#include "core/FileFormat.h"

#include <QtMath>
#include <array>

namespace FileFormat {

QString bytes(qint64 count)
{
    if (count < 0)
        return QLatin1Char('-') + bytes(count == std::numeric_limits<qint64>::min()
                                            ? std::numeric_limits<qint64>::max()
                                            : -count);
    if (count < 1000)
        return count <= 1 ? QStringLiteral("%1 octet").arg(count)
                          : QStringLiteral("%1 octets").arg(count);

    static constexpr std::array<const char *, 6> units{"ko", "Mo", "Go", "To", "Po", "Eo"};
    double value = double(count);
    std::size_t unit = 0;
    value /= 1000.0;
    while (value >= 1000.0 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    // Three significant digits; rounding may carry into the next unit (999 999 → 1 Mo).
    int decimals = value < 10.0 ? 2 : value < 100.0 ? 1 : 0;
    double scale = qPow(10.0, decimals);
    double rounded = qRound64(value * scale) / scale;
    if (rounded >= 1000.0 && unit + 1 < units.size()) {
        rounded /= 1000.0;
        ++unit;
        decimals = 2;
    }
    QString text = QString::number(rounded, 'f', decimals);
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    text.replace(QLatin1Char('.'), QLatin1Char(','));
    return text + QLatin1Char(' ') + QLatin1String(units[unit]);
}

} // namespace FileFormat
