/*
 * Walks a JSON text once with a cursor, building nothing, and hands back the piece that a path
 * leads to. valueAt() starts a Reader whose value() picks a reader by the first character and
 * recurses through object() and array(), which share the cursor. The step number passed down says
 * how much of the path has been followed. A false from a reader ends the whole walk, so the cursor
 * and depth are not restored on failure.
 */
#include "tools/JsonText.h"

namespace JsonText {

namespace {

// A cursor over the text; every reader returns false on what is not JSON.
struct Reader
{
    QByteArrayView text;
    qsizetype at = 0;
    int depth = 0;

    static constexpr int maxDepth = 256;

    void skipSpace()
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    }

    bool string(QByteArrayView *inner = nullptr)
    {
        if (at >= text.size() || text[at] != '"')
            return false;
        const qsizetype start = ++at;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '\\') {
                // Steps over the escaped character too, so that an escaped quote does not end the
                // string. A backslash at the very end moves `at` beyond the text; the loop then
                // stops and the string is refused as unterminated.
                at += 2;
                continue;
            }
            if (c == '"') {
                if (inner)
                    *inner = text.sliced(start, at - start);
                ++at;
                return true;
            }
            if (uchar(c) < 0x20)
                return false;
            ++at;
        }
        return false;
    }

    bool literal(QByteArrayView word)
    {
        if (text.sliced(at).startsWith(word)) {
            at += word.size();
            return true;
        }
        return false;
    }

    bool number()
    {
        const qsizetype start = at;
        while (at < text.size() && QByteArrayView("+-0123456789.eE").contains(text[at]))
            ++at;
        return at > start;
    }

    // Skips one value; with `path` left to follow, returns through `found` the value it leads to.
    bool value(const QList<Step> &path, qsizetype step, std::optional<QByteArrayView> *found)
    {
        skipSpace();
        // A 257th level of nesting is refused, which bounds the recursion and so the stack.
        if (at >= text.size() || ++depth > maxDepth)
            return false;
        const qsizetype start = at;
        bool ok = false;
        const char c = text[at];
        if (c == '{')
            ok = object(path, step, found);
        else if (c == '[')
            ok = array(path, step, found);
        else if (c == '"')
            ok = string();
        else if (c == 't')
            ok = literal("true");
        else if (c == 'f')
            ok = literal("false");
        else if (c == 'n')
            ok = literal("null");
        else
            ok = number();
        --depth;
        // Only the value that uses up the path is recorded. With {"a":[5, 6]} and the path "a", 1,
        // the object is read at step 0, the array at step 1 and the 6 at step 2, the path's size,
        // so `found` becomes "6". A later match, from a repeated name, does not replace the first.
        if (ok && step == path.size() && found && !*found)
            *found = text.sliced(start, at - start);
        return ok;
    }

    bool object(const QList<Step> &path, qsizetype step, std::optional<QByteArrayView> *found)
    {
        ++at;
        skipSpace();
        if (at < text.size() && text[at] == '}') {
            ++at;
            return true;
        }
        for (;;) {
            skipSpace();
            QByteArrayView name;
            if (!string(&name))
                return false;
            skipSpace();
            if (at >= text.size() || text[at++] != ':')
                return false;
            const bool onPath = step < path.size() && std::holds_alternative<QByteArray>(path[step])
                                && name == std::get<QByteArray>(path[step]);
            // Off the path the step is the path's size plus one, which nothing deeper can bring
            // back to the size, so the value is read only to get past it.
            if (!value(path, onPath ? step + 1 : path.size() + 1, onPath ? found : nullptr))
                return false;
            const std::optional<bool> more = next('}');
            if (!more)
                return false;
            if (!*more)
                return true;
        }
    }

    bool array(const QList<Step> &path, qsizetype step, std::optional<QByteArrayView> *found)
    {
        ++at;
        skipSpace();
        if (at < text.size() && text[at] == ']') {
            ++at;
            return true;
        }
        // A comma must be followed by another element: in [1,] the closing bracket falls through
        // to number(), which takes nothing and fails.
        for (qsizetype index = 0;; ++index) {
            const bool onPath = step < path.size() && std::holds_alternative<qsizetype>(path[step])
                                && index == std::get<qsizetype>(path[step]);
            if (!value(path, onPath ? step + 1 : path.size() + 1, onPath ? found : nullptr))
                return false;
            const std::optional<bool> more = next(']');
            if (!more)
                return false;
            if (!*more)
                return true;
        }
    }

    // After a member or an element: true on ",", false on `close` (both taken), no value on
    // anything else.
    std::optional<bool> next(char close)
    {
        skipSpace();
        if (at < text.size() && (text[at] == ',' || text[at] == close))
            return text[at++] == ',';
        return std::nullopt;
    }
};

} // namespace

std::optional<QByteArrayView> valueAt(QByteArrayView json, const QList<Step> &path)
{
    Reader reader{json};
    std::optional<QByteArrayView> found;
    if (!reader.value(path, 0, &found))
        return std::nullopt;
    reader.skipSpace();
    // Anything but space after the value, as in {} x, refuses the whole text even when the path
    // was found.
    if (reader.at != json.size())
        return std::nullopt;
    // A view into the caller's bytes, usable only while they live.
    return found;
}

} // namespace JsonText
