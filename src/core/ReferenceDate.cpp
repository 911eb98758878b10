/*
 * Converts between QDateTime and fractional seconds from one shared UTC epoch, to the millisecond.
 */
#include "core/ReferenceDate.h"

#include <QTimeZone>
#include <cmath>

namespace ReferenceDate {

static const QDateTime &epoch()
{
    static const QDateTime date(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return date;
}

double secondsSince(const QDateTime &date)
{
    return double(epoch().msecsTo(date)) / 1000.0;
}

QDateTime fromSeconds(double seconds)
{
    // llround has no defined result for NaN or infinity, so these give the epoch.
    if (!std::isfinite(seconds))
        return epoch();
    return epoch().addMSecs(qint64(std::llround(seconds * 1000.0)));
}

} // namespace ReferenceDate
