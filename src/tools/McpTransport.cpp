/*
 * Collects bytes until a line is complete, and stops for good once one passes the limit.
 */
#include "tools/McpTransport.h"

QList<QByteArray> BoundedLines::feed(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    if (m_overflowed)
        return lines;
    qsizetype from = 0;
    while (from < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', from);
        if (end < 0) {
            m_partial.append(bytes.constData() + from, bytes.size() - from);
            break;
        }
        m_partial.append(bytes.constData() + from, end - from);
        // Looked for in the joined line, not in the new bytes: a "\r" ending one block and "\n"
        // opening the next still go together.
        if (m_partial.endsWith('\r'))
            m_partial.chop(1);
        if (m_partial.size() > m_limit) {
            m_overflowed = true;
            m_partial.clear();
            return lines;
        }
        lines << std::exchange(m_partial, {});
        from = end + 1;
    }
    if (m_partial.size() > m_limit) {
        m_overflowed = true;
        m_partial.clear();
    }
    return lines;
}
