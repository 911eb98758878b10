#pragma once

#include <QString>
#include <QStringView>

#include <optional>

// The characters a command line from a model may not hold. What the user approves must be
// what the shell receives, and read in the order it runs:
// - control characters other than tab (C0, DEL, C1): a NUL ends an argument where the process
//   launcher cuts it ("rapport\0-copie.txt" creates "rapport"), an escape sequence redraws
//   a terminal;
// - format characters (Unicode category Cf): bidirectional controls such as U+202E reorder
//   what is displayed, zero-width characters (U+200B–U+200D, U+2060, U+FEFF) hide between
//   letters that look alike;
// - line and paragraph separators (U+2028, U+2029), which a display breaks on and the shell
//   does not;
// - a surrogate without its pair, which no encoding carries to the shell as it is.
// Tab and every visible character, whatever its script, are allowed.
namespace CommandCharacters {

// The first character of `command` that may not appear in a command line, by its code point
// (a lone surrogate by its own value); none when every character is allowed.
std::optional<char32_t> forbiddenCharacter(QStringView command);

// "U+202E": uppercase hexadecimal, at least four digits.
QString codePointName(char32_t character);

// "Commande refusée : caractères invisibles ou de contrôle (U+202E)."
QString refusalLine(char32_t character);

// `text` with every forbidden character but the line feed written as its code point between
// angle brackets ("<U+202E>"): a model's answer as the log shows it.
QString writtenOut(QStringView text);

// The block sent back to the model for a refused command: the command with each forbidden
// character written as its code point ("<U+202E>"), and the refusal.
QString refusalBlock(QStringView command, char32_t character);

} // namespace CommandCharacters
