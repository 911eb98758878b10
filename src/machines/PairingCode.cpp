/*
 * Makes pairing codes, reads typed ones and derives a key from them. generate() returns the
 * grouped form for display, normalize() brings that or typed text to 26 plain characters, and
 * key() expects those.
 */
#include "machines/PairingCode.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QStringList>

#include <cstring>

namespace PairingCode {

namespace {

// Crockford's base 32: no I, L, O or U.
constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr int length = 26; // 130 bits of room for 128 random bits

} // namespace

QString generate()
{
    // 128 bits, five at a time; the last character holds the remaining three.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QByteArray bits(reinterpret_cast<const char *>(words), sizeof(words));
    QString code;
    int buffer = 0;
    int held = 0;
    for (const char byte : std::as_const(bits)) {
        buffer = (buffer << 8) | quint8(byte);
        held += 8;
        // A first byte of 0xB5 gives 10110, or 22, which is "P", and holds 101 for the next round.
        // The 128 bits fill 25 characters and leave three.
        while (held >= 5) {
            code += QLatin1Char(alphabet[(buffer >> (held - 5)) & 31]);
            held -= 5;
        }
    }
    if (held > 0)
        code += QLatin1Char(alphabet[(buffer << (5 - held)) & 31]);
    return grouped(code);
}

std::optional<QString> normalize(const QString &typed)
{
    QString code;
    for (QChar c : typed.toUpper()) {
        if (c == u'-' || c.isSpace())
            continue;
        if (c == u'I' || c == u'L')
            c = u'1';
        else if (c == u'O')
            c = u'0';
        // strchr() also finds the terminating zero, hence the separate test for character 0.
        if (c.unicode() > 127 || !std::strchr(alphabet, char(c.unicode())) || c.unicode() == 0)
            return std::nullopt;
        code += c;
    }
    if (code.size() != length)
        return std::nullopt;
    return code;
}

QString grouped(const QString &normalized)
{
    QStringList groups;
    for (qsizetype i = 0; i < normalized.size(); i += 4)
        groups << normalized.mid(i, 4);
    return groups.join(u'-');
}

QByteArray key(const QString &normalized)
{
    // Both ends must hash the same text: hyphens or lower case would give another key.
    return QCryptographicHash::hash("nimbrel-machines-1:" + normalized.toLatin1(), QCryptographicHash::Sha256);
}

} // namespace PairingCode
