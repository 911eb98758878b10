#include "documents/TextDecoding.h"

#include <QStringDecoder>

#include <array>
#include <cerrno>

#include <iconv.h>

namespace {

// glibc's converters, the maintained tables of these code pages.
constexpr std::array<const char *, 4> legacyEncodings{"WINDOWS-1252", "ISO-8859-15", "MACINTOSH", "CP850"};

struct LegacyReading
{
    QString text;
    int invalidBytes = 0;
};

// Undecodable bytes (the holes of Windows-1252) become U+FFFD and are counted.
LegacyReading decodeWithIconv(const QByteArray &bytes, const char *encoding)
{
    LegacyReading reading;
    iconv_t converter = ::iconv_open("UTF-8", encoding);
    if (converter == iconv_t(-1)) {
        reading.invalidBytes = int(bytes.size()) + 1;
        return reading;
    }
    QByteArray utf8;
    utf8.reserve(bytes.size() * 2);
    std::array<char, 16 * 1024> buffer{};
    char *in = const_cast<char *>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    while (inLeft > 0) {
        char *out = buffer.data();
        size_t outLeft = buffer.size();
        const size_t done = ::iconv(converter, &in, &inLeft, &out, &outLeft);
        utf8.append(buffer.data(), qsizetype(buffer.size() - outLeft));
        if (done != size_t(-1))
            break;
        if (errno == E2BIG)
            continue;
        // EILSEQ or EINVAL: one byte that means nothing in this code page.
        utf8.append("\xEF\xBF\xBD");
        ++reading.invalidBytes;
        ++in;
        --inLeft;
    }
    ::iconv_close(converter);
    reading.text = QString::fromUtf8(utf8);
    return reading;
}

bool isFrenchLetter(char16_t c)
{
    static const QString letters = QStringLiteral("éèêëàâäçùûüîïôöœæÿÉÈÊËÀÂÇÙÛÜÎÏÔŒÆŸ");
    return letters.contains(QChar(c));
}

bool isFrenchPunctuation(char16_t c)
{
    return c == u'’' || c == u'«' || c == u'»' || c == u'€' || c == u'…' || c == u'–' || c == u'—'
        || c == u'‘' || c == u'“' || c == u'”' || c == u'°' || c == 0x00A0;
}

// How French a reading looks: accented French letters count for it; C1 controls, holes of the
// code page, capitals in the middle of a lower-case word and unlikely symbols count against.
int frenchScore(const LegacyReading &reading)
{
    int score = -10 * reading.invalidBytes;
    const QString &text = reading.text;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < 0x80)
            continue;
        if (c >= 0x80 && c <= 0x9F) {
            score -= 10;
            continue;
        }
        if (c == 0xFFFD)
            continue;
        const QChar ch(c);
        if (isFrenchLetter(c)) {
            const bool letterBefore = i > 0 && text.at(i - 1).isLetter();
            const bool letterAfter = i + 1 < text.size() && text.at(i + 1).isLetter();
            if (ch.isUpper() && letterBefore && text.at(i - 1).isLower())
                score -= 3;
            else if (ch.isUpper() && !letterBefore && !letterAfter && c != u'À')
                ; // A capital alone ("15 Ç"): only "À" is a French word by itself.
            else
                score += 2;
            continue;
        }
        if (isFrenchPunctuation(c)) {
            // The euro sign and typographic quotes are as French as its letters.
            score += (c == u'€' || c == u'’' || c == u'«' || c == u'»') ? 2 : 1;
            continue;
        }
        if (ch.isLetter()) {
            // A letter French does not use (á, ñ, Ú, Å...): possible in a name, rarely.
            const bool lowerBefore = i > 0 && text.at(i - 1).isLower();
            score -= (ch.isUpper() && lowerBefore) ? 4 : 1;
            continue;
        }
        // Symbols and box drawing: ¤ ¦ ‚ ‡ ◊ ░ ╔ and the like.
        score -= 3;
    }
    return score;
}

std::optional<TextDecoding::Decoded> decodeUnicode(const QByteArray &bytes)
{
    struct Mark
    {
        QByteArrayView bytes;
        QStringConverter::Encoding encoding;
        const char *name;
    };
    // UTF-32 LE's mark starts with UTF-16 LE's: test it first.
    static const Mark marks[] = {
        {QByteArrayView("\xFF\xFE\x00\x00", 4), QStringConverter::Utf32LE, "UTF-32LE"},
        {QByteArrayView("\x00\x00\xFE\xFF", 4), QStringConverter::Utf32BE, "UTF-32BE"},
        {QByteArrayView("\xEF\xBB\xBF", 3), QStringConverter::Utf8, "UTF-8"},
        {QByteArrayView("\xFF\xFE", 2), QStringConverter::Utf16LE, "UTF-16LE"},
        {QByteArrayView("\xFE\xFF", 2), QStringConverter::Utf16BE, "UTF-16BE"},
    };
    for (const Mark &mark : marks) {
        if (QByteArrayView(bytes).startsWith(mark.bytes)) {
            QStringDecoder decoder(mark.encoding, QStringConverter::Flag::Default);
            QString text = decoder.decode(QByteArrayView(bytes).sliced(mark.bytes.size()));
            return TextDecoding::Decoded{std::move(text), QString::fromLatin1(mark.name), {}};
        }
    }
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return TextDecoding::Decoded{std::move(text), QStringLiteral("UTF-8"), {}};
    return std::nullopt;
}

} // namespace

TextDecoding::Decoded TextDecoding::decode(const QByteArray &bytes)
{
    if (std::optional<Decoded> unicode = decodeUnicode(bytes)) {
        unicode->text = cleaned(std::move(unicode->text));
        return *unicode;
    }

    struct Candidate
    {
        const char *encoding;
        LegacyReading reading;
        int score;
    };
    std::vector<Candidate> candidates;
    for (const char *encoding : legacyEncodings) {
        LegacyReading reading = decodeWithIconv(bytes, encoding);
        const int score = frenchScore(reading);
        candidates.push_back({encoding, std::move(reading), score});
    }
    // Windows-1252 first: on a tie it stays the choice.
    const Candidate *best = &candidates.front();
    for (const Candidate &candidate : candidates) {
        if (candidate.score > best->score)
            best = &candidate;
    }
    Decoded decoded;
    decoded.encoding = QString::fromLatin1(best->encoding);
    decoded.text = best->reading.text;
    for (const Candidate &candidate : candidates) {
        if (&candidate != best && candidate.score == best->score && candidate.reading.text != best->reading.text) {
            const Candidate &windows = candidates.front();
            decoded.encoding = QString::fromLatin1(windows.encoding);
            decoded.text = windows.reading.text;
            decoded.note = QStringLiteral("Encodage incertain : lu comme Windows-1252.");
            break;
        }
    }
    decoded.text = cleaned(std::move(decoded.text));
    return decoded;
}

QString TextDecoding::cleaned(QString text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == u'\r') {
            out += QLatin1Char('\n');
            if (i + 1 < size && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            continue;
        }
        if (c == u'\n' || c == u'\t') {
            out += QChar(c);
            continue;
        }
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0xFEFF)
            continue;
        out += QChar(c);
    }
    return out;
}
