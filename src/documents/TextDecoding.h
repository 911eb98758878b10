#pragma once

#include <QByteArray>
#include <QString>

// Bytes of a text file to text. UTF-8 (with or without its mark) and UTF-16/32 with a mark are
// recognised; anything else is one of the legacy encodings a French user meets (Windows-1252,
// ISO-8859-15, Mac Roman, DOS CP850), chosen by how French the result reads.
namespace TextDecoding {

struct Decoded
{
    QString text;
    // The encoding used, as iconv names it ("UTF-8", "WINDOWS-1252", ...).
    QString encoding;
    // In French, when the choice was a guess between readings that differ.
    QString note;
};

Decoded decode(const QByteArray &bytes);

// Line ends become "\n"; NUL and other control characters go, except "\n" and "\t".
QString cleaned(QString text);

} // namespace TextDecoding
