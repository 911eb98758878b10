#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The secret two computers share to work together: 128 random bits, shown as groups of
// letters and digits the user can read out and type ("K7QM-2XWD-…"). Both ends derive the
// link's pre-shared key from it; the code itself never crosses the network.
namespace PairingCode {

// A new code from the system's random source: 26 characters of an alphabet without the
// letters that read like digits (I, L, O, U), in groups of four.
QString generate();
// The code as typed back: case, spaces and dashes do not matter, and I, L and O read as 1,
// 1 and 0. No value when it is not 26 characters of the alphabet.
std::optional<QString> normalize(const QString &typed);
// "K7QM-2XWD-…": the normalized code in groups of four.
QString grouped(const QString &normalized);
// The 32-byte pre-shared key of the link, from the normalized code.
QByteArray key(const QString &normalized);

} // namespace PairingCode
