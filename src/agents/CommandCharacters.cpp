/*
 * Judges the characters of a command by Unicode category and makes refused ones readable.
 * forEachCharacter() joins surrogate pairs for both forbiddenCharacter(), which stops at the first
 * hit, and writtenOut(), which walks the whole text. The refusal texts are built on these.
 */
#include "agents/CommandCharacters.h"

#include <QChar>

namespace CommandCharacters {

namespace {

bool isForbidden(char32_t c)
{
    if (c == U'\t')
        return false;
    // QChar::category() knows tab, C0, DEL and C1 as controls, the bidirectional and
    // zero-width marks as formats.
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    // Pairs arrive already joined, so only a lone surrogate has this category.
    case QChar::Other_Surrogate:
        return true;
    default:
        return false;
    }
}

// Calls `visit(start, length, code point)` for each character of `text`, a lone surrogate
// counting as one character of its own value. Stops when `visit` returns false.
template<typename Visit>
void forEachCharacter(QStringView text, Visit visit)
{
    for (qsizetype i = 0; i < text.size();) {
        const QChar unit = text.at(i);
        // D83D followed by DE00 is visited once as U+1F600 with length 2. A high surrogate ending
        // the text fails the bounds test and is visited alone.
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            if (!visit(i, 2, QChar::surrogateToUcs4(unit, text.at(i + 1))))
                return;
            i += 2;
        } else {
            if (!visit(i, 1, char32_t(unit.unicode())))
                return;
            ++i;
        }
    }
}

} // namespace

std::optional<char32_t> forbiddenCharacter(QStringView command)
{
    std::optional<char32_t> found;
    forEachCharacter(command, [&found](qsizetype, qsizetype, char32_t c) {
        if (isForbidden(c))
            found = c;
        return !found;
    });
    return found;
}

QString codePointName(char32_t character)
{
    // Padding only lengthens: 7 becomes U+0007, while E0001 keeps its five digits.
    return QStringLiteral("U+") + QString::number(uint(character), 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

QString refusalLine(char32_t character)
{
    return QStringLiteral("Commande refusée : caractères invisibles ou de contrôle (") + codePointName(character)
           + QStringLiteral(").");
}

QString writtenOut(QStringView text)
{
    if (!forbiddenCharacter(text))
        return text.toString();
    QString shown;
    // Room for two escapes of eight characters such as <U+202E>; the string grows if more are
    // needed.
    shown.reserve(text.size() + 16);
    forEachCharacter(text, [&shown, text](qsizetype start, qsizetype length, char32_t c) {
        if (c != U'\n' && isForbidden(c))
            shown += QLatin1Char('<') + codePointName(c) + QLatin1Char('>');
        else
            shown += text.mid(start, length);
        return true;
    });
    return shown;
}

QString refusalBlock(QStringView command, char32_t character)
{
    // A line feed stays a real break in the command shown, so only the refusal line can name it,
    // as U+000A.
    return QStringLiteral("\n- Commande : ") + writtenOut(command) + QStringLiteral("\n  ") + refusalLine(character);
}

} // namespace CommandCharacters
