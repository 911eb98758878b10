/*
 * Formats sizes and counts as short French text. bytes() and count() deal with the sign and with
 * values under 1000, then hand the rest to scaled(), which differs between them only by the list
 * of unit names.
 */
#include "core/FileFormat.h"

#include <QtMath>
#include <QStringList>

#include <limits>

namespace FileFormat {

namespace {

// `count` (at least 1000) in thousands, millions…, named by `units`: three significant
// digits, no trailing zeros, a comma as decimal separator.
QString scaled(qint64 count, const QStringList &units)
{
    double value = double(count);
    qsizetype unit = 0;
    value /= 1000.0;
    // The first division has already reached units[0], so the index trails the powers of 1000 by
    // one: 4 920 000 000 becomes 4.92 with unit 2, "Go". The last unit takes whatever is left.
    while (value >= 1000.0 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    // Rounding may carry into the next unit (999 999 → 1 Mo).
    int decimals = value < 10.0 ? 2 : value < 100.0 ? 1 : 0;
    double scale = qPow(10.0, decimals);
    double rounded = qRound64(value * scale) / scale;
    if (rounded >= 1000.0 && unit + 1 < units.size()) {
        rounded /= 1000.0;
        ++unit;
        decimals = 2;
    }
    QString text = QString::number(rounded, 'f', decimals);
    // Only digits after a point may be trimmed: 500 printed without decimals must not shrink to 5.
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    text.replace(QLatin1Char('.'), QLatin1Char(','));
    return text + QLatin1Char(' ') + units.at(unit);
}

} // namespace

QString bytes(qint64 count)
{
    // Negating the smallest qint64 would overflow, so the largest stands in for it; the difference
    // of one vanishes in three digits.
    if (count < 0)
        return QLatin1Char('-') + bytes(count == std::numeric_limits<qint64>::min()
                                            ? std::numeric_limits<qint64>::max()
                                            : -count);
    // French keeps the singular for 0 as well as 1.
    if (count < 1000)
        return count <= 1 ? QStringLiteral("%1 octet").arg(count)
                          : QStringLiteral("%1 octets").arg(count);

    static const QStringList units{QStringLiteral("ko"), QStringLiteral("Mo"), QStringLiteral("Go"),
                                   QStringLiteral("To"), QStringLiteral("Po"), QStringLiteral("Eo")};
    return scaled(count, units);
}

QString count(qint64 n)
{
    if (n < 0)
        return QLatin1Char('-') + count(n == std::numeric_limits<qint64>::min() ? std::numeric_limits<qint64>::max() : -n);
    if (n < 1000)
        return QString::number(n);
    static const QStringList units{QStringLiteral("k"), QStringLiteral("M"), QStringLiteral("G"), QStringLiteral("T"),
                                   QStringLiteral("P"), QStringLiteral("E")};
    return scaled(n, units);
}

} // namespace FileFormat
