/*
 * Walks one JSON text from left to right with a single cursor, m_pos, that only moves forward.
 * Reader::readChunk() opens the root object; readObject() and readElements() handle the
 * punctuation and hand each member or element to a callback, which must consume exactly that
 * value. The callbacks pick out choices and timings and send the rest through skipValue(), which
 * still checks its syntax. A false means the text is refused, and it travels straight up until
 * readChunk() returns an empty Chunk.
 */
#include "chat/ChunkReader.h"

#include <climits>
#include <cmath>

namespace ChunkReader {

namespace {

// As deep as Qt's own JSON reader goes; deeper input is refused rather than overflowing the stack.
constexpr int maxDepth = 1024;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

class Reader
{
public:
    explicit Reader(QByteArrayView text)
        : m_text(text)
    {
    }

    Chunk readChunk()
    {
        // Results gather in locals and reach a Chunk only once the whole text has been accepted,
        // so a chunk that breaks off halfway yields no partial text.
        ChunkDelta delta;
        bool shaped = false;
        std::optional<ChatTimings> timings;
        std::optional<QString> finishReason;
        skipSpace();
        if (!readObject(0, [&](QByteArrayView key) {
                if (key == "choices")
                    return readChoices(delta, shaped, finishReason);
                if (key == "timings")
                    return readTimings(timings);
                return skipValue(1);
            }))
            return {};
        skipSpace();
        if (m_pos != m_text.size())
            return {};
        Chunk chunk;
        if (shaped)
            chunk.delta = delta;
        chunk.timings = timings;
        chunk.finishReason = finishReason;
        return chunk;
    }

private:
    // choices: an array whose first element is an object holding a "delta" object, and a
    // "finish_reason" once the answer ends.
    bool readChoices(ChunkDelta &delta, bool &shaped, std::optional<QString> &finishReason)
    {
        finishReason.reset(); // a later "choices" key replaces an earlier one
        skipSpace();
        if (peek() != '[')
            return skipValue(1);
        ++m_pos;
        ChunkDelta found;
        bool firstHasDelta = false;
        // Only element 0 fills anything; later ones are still parsed, since a syntax error there
        // refuses the chunk too.
        bool ok = readElements(1, [&](int index) {
            if (index != 0)
                return skipValue(2);
            skipSpace();
            if (peek() != '{')
                return skipValue(2);
            return readObject(2, [&](QByteArrayView key) {
                if (key == "finish_reason") {
                    skipSpace();
                    if (peek() != '"')
                        return skipValue(3);
                    QString reason;
                    if (!readString(&reason))
                        return false;
                    finishReason = reason;
                    return true;
                }
                if (key != "delta")
                    return skipValue(3);
                skipSpace();
                if (peek() != '{')
                    return skipValue(3);
                firstHasDelta = true;
                found = ChunkDelta{};
                return readObject(3, [&](QByteArrayView field) {
                    std::optional<QString> *target = field == "content"             ? &found.content
                                                     : field == "reasoning_content" ? &found.reasoningContent
                                                     : field == "reasoning"         ? &found.reasoning
                                                                                    : nullptr;
                    skipSpace();
                    if (!target || peek() != '"')
                        return skipValue(4);
                    QString text;
                    if (!readString(&text))
                        return false;
                    *target = text;
                    return true;
                });
            });
        });
        if (ok && firstHasDelta) {
            delta = found;
            shaped = true;
        }
        return ok;
    }

    // timings: an object; only "predicted_n", "predicted_per_second", "prompt_n" and "cache_n"
    // are read. A later "timings" key replaces an earlier one, as in a full JSON reader.
    bool readTimings(std::optional<ChatTimings> &timings)
    {
        timings.reset();
        skipSpace();
        if (peek() != '{')
            return skipValue(1);
        std::optional<double> count;
        std::optional<double> perSecond;
        std::optional<double> cached;
        std::optional<double> processed;
        const bool ok = readObject(1, [&](QByteArrayView key) {
            std::optional<double> *target = key == "predicted_n"            ? &count
                                            : key == "predicted_per_second" ? &perSecond
                                            : key == "cache_n"              ? &cached
                                            : key == "prompt_n"             ? &processed
                                                                            : nullptr;
            skipSpace();
            // Taken after the whitespace, so the byte at start is the value's first and the slice
            // below holds the number alone.
            const qsizetype start = m_pos;
            if (!skipValue(2))
                return false;
            if (target) {
                // skipValue() has already accepted the value, so a leading minus or digit is
                // enough to know it is a number. Another type clears the target, letting the last
                // of two equal keys decide.
                const char first = m_text[start];
                *target = first == '-' || (first >= '0' && first <= '9')
                              ? std::optional<double>(m_text.sliced(start, m_pos - start).toDouble())
                              : std::nullopt;
            }
            return true;
        });
        // The range check comes before int(), as converting a double that int cannot hold is
        // undefined. A count of 41.5 or an infinite rate leaves timings empty.
        if (ok && count && perSecond && *count >= 0 && *count <= INT_MAX && std::floor(*count) == *count
            && std::isfinite(*perSecond) && *perSecond >= 0) {
            timings = ChatTimings{int(*count), *perSecond};
            const auto whole = [](const std::optional<double> &n) { return n && *n >= 0 && *n <= 1e9 && std::floor(*n) == *n; };
            // Adds cache_n to prompt_n: 300 and 12 give 312. Without a usable cache_n the result
            // is 12; without a usable prompt_n it is not set. With each part capped at 1e9, the
            // sum stays within a 32-bit int.
            if (whole(processed))
                timings->promptTokens = int(*processed) + (whole(cached) ? int(*cached) : 0);
        }
        return ok;
    }

    // Calls onMember with the cursor just past the colon, so the callback skips its own leading
    // whitespace. It must leave the cursor right after the value, where only whitespace may
    // precede the comma or closing brace.
    template<typename OnMember>
    bool readObject(int depth, OnMember onMember)
    {
        if (depth > maxDepth || peek() != '{')
            return false;
        ++m_pos;
        skipSpace();
        if (peek() == '}') {
            ++m_pos;
            return true;
        }
        for (;;) {
            skipSpace();
            QByteArrayView key;
            if (!readKey(&key))
                return false;
            skipSpace();
            if (peek() != ':')
                return false;
            ++m_pos;
            if (!onMember(key))
                return false;
            skipSpace();
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == '}') {
                ++m_pos;
                return true;
            }
            return false;
        }
    }

    // After the opening bracket.
    template<typename OnElement>
    bool readElements(int depth, OnElement onElement)
    {
        if (depth > maxDepth)
            return false;
        skipSpace();
        if (peek() == ']') {
            ++m_pos;
            return true;
        }
        // A trailing comma is refused: in [1,] the callback meets the bracket, and number() finds
        // no digit.
        for (int index = 0;; ++index) {
            if (!onElement(index))
                return false;
            skipSpace();
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == ']') {
                ++m_pos;
                return true;
            }
            return false;
        }
    }

    // Consumes one value of whatever type without storing it. The depth passed on grows by one at
    // each nested container, so the recursion ends at maxDepth. Input that starts no known value,
    // or no input at all, falls to number(), which refuses it.
    bool skipValue(int depth)
    {
        skipSpace();
        switch (peek()) {
        case '{':
            return readObject(depth + 1, [&](QByteArrayView) { return skipValue(depth + 1); });
        case '[':
            ++m_pos;
            return readElements(depth + 1, [&](int) { return skipValue(depth + 1); });
        case '"':
            return readString(nullptr);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    // Keys are compared raw; one with an escape never equals the plain names looked for.
    bool readKey(QByteArrayView *key)
    {
        // With "delta" opening at byte 10, start is 11 and the cursor ends at 17, so the key is 17
        // - 1 - 11 = 5 bytes.
        const qsizetype start = m_pos + 1;
        if (!readString(nullptr))
            return false;
        *key = m_text.sliced(start, m_pos - 1 - start);
        return true;
    }

    // Reads a quoted string, copying whole runs between escapes rather than single characters.
    // With a null out it takes the same path and checks the same escapes but builds nothing, which
    // is how keys and unwanted strings are passed over.
    bool readString(QString *out)
    {
        if (peek() != '"')
            return false;
        ++m_pos;
        qsizetype runStart = m_pos;
        auto flushRun = [&] {
            // A run ends only at a quote or backslash, bytes that never occur inside a multi-byte
            // UTF-8 character, so no character is split between two conversions.
            if (out && m_pos > runStart)
                out->append(QString::fromUtf8(m_text.sliced(runStart, m_pos - runStart)));
        };
        while (m_pos < m_text.size()) {
            const unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                flushRun();
                ++m_pos;
                return true;
            }
            if (c != '\\') {
                ++m_pos;
                continue;
            }
            flushRun();
            if (++m_pos >= m_text.size())
                return false;
            const char escape = m_text[m_pos++];
            char16_t decoded = 0;
            switch (escape) {
            case '"': decoded = u'"'; break;
            case '\\': decoded = u'\\'; break;
            case '/': decoded = u'/'; break;
            case 'b': decoded = u'\b'; break;
            case 'f': decoded = u'\f'; break;
            case 'n': decoded = u'\n'; break;
            case 'r': decoded = u'\r'; break;
            case 't': decoded = u'\t'; break;
            case 'u': {
                if (m_pos + 4 > m_text.size())
                    return false;
                for (int i = 0; i < 4; ++i) {
                    const int digit = hexDigit(m_text[m_pos + i]);
                    if (digit < 0)
                        return false;
                    // Four bits per digit: 00e9 builds 0, 0, 0xe, 0xe9. A character beyond U+FFFF
                    // arrives as two escapes, whose halves are appended one after the other and
                    // form a surrogate pair in the QString.
                    decoded = char16_t((decoded << 4) | digit);
                }
                m_pos += 4;
                break;
            }
            default:
                // Lenient like Qt's reader: an unknown escape stands for the character itself.
                decoded = char16_t(static_cast<unsigned char>(escape));
                break;
            }
            if (out)
                out->append(QChar(decoded));
            runStart = m_pos;
        }
        return false;
    }

    bool literal(const char *word)
    {
        const QByteArrayView expected(word);
        if (m_text.sliced(m_pos).startsWith(expected)) {
            m_pos += expected.size();
            return true;
        }
        return false;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number()
    {
        const qsizetype start = m_pos;
        if (peek() == '-')
            ++m_pos;
        // After a leading zero no further digit is taken, so 01 stops at the 1 and the caller,
        // expecting a comma or closing bracket, refuses it.
        if (peek() == '0') {
            ++m_pos;
        } else if (!digits()) {
            return false;
        }
        if (peek() == '.') {
            ++m_pos;
            if (!digits())
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_pos;
            if (peek() == '+' || peek() == '-')
                ++m_pos;
            if (!digits())
                return false;
        }
        return m_pos > start;
    }

    bool digits()
    {
        const qsizetype start = m_pos;
        while (peek() >= '0' && peek() <= '9')
            ++m_pos;
        return m_pos > start;
    }

    void skipSpace()
    {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_pos;
        }
    }

    // Gives a NUL past the end, which matches none of the characters compared against, so callers
    // need no bounds check of their own.
    char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }

    // Not owned: the bytes must outlive the Reader, and the keys handed to callbacks point into
    // them.
    QByteArrayView m_text;
    qsizetype m_pos = 0;
};

} // namespace

Chunk readChunk(QByteArrayView json)
{
    return Reader(json).readChunk();
}

} // namespace ChunkReader
