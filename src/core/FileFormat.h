#pragma once

#include <QString>

namespace FileFormat {

// Size text in the French file style: decimal multiples (1 ko = 1000 octets), comma as
// decimal separator, three significant digits at most: 999 → "999 octets",
// 1500000 → "1,5 Mo", 4920000000 → "4,92 Go".
QString bytes(qint64 count);

// A count in the same style, for downloads and likes: 999 → "999", 731000 → "731 k",
// 1500000 → "1,5 M".
QString count(qint64 n);

} // namespace FileFormat
