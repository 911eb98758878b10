#pragma once

#include <QDateTime>

// Dates in Nimbrel's files are seconds (with fractions) since 2001-01-01 00:00:00 UTC.
namespace ReferenceDate {

double secondsSince(const QDateTime &date);
QDateTime fromSeconds(double seconds);

} // namespace ReferenceDate
