/*
 * Collects paragraphs into sections while counting characters against a cap, and groups digits for
 * the notes shown to the user. The last element of the list is the section being written:
 * startSection opens or reuses it, and addParagraph appends to it, making an untitled one if none
 * is open. Once the cap has cut or refused a paragraph, the full flag stays set and later
 * paragraphs are ignored. takeSections empties the writer's list, so hasText must be asked before
 * it, while full and capNote still answer afterwards.
 */
#include "documents/SectionWriter.h"

#include <QStringList>

SectionWriter::SectionWriter(qint64 maxCharacters)
    : m_maxCharacters(std::max<qint64>(0, maxCharacters))
{
}

void SectionWriter::startSection(int page, const QString &heading)
{
    // A section that got no text is taken over rather than kept empty: a PDF page without text,
    // a heading right below another.
    if (!m_sections.isEmpty() && m_sections.last().text.isEmpty()) {
        DocumentSection &last = m_sections.last();
        last.page = page;
        last.heading = heading.simplified();
        return;
    }
    m_sections.append(DocumentSection{page, heading.simplified(), {}});
}

void SectionWriter::setHeadingIfNone(const QString &heading)
{
    if (m_sections.isEmpty())
        m_sections.append(DocumentSection{});
    if (m_sections.last().heading.isEmpty())
        m_sections.last().heading = heading.simplified();
}

void SectionWriter::addParagraph(const QString &text)
{
    if (m_full)
        return;
    QStringList lines = text.split(QLatin1Char('\n'));
    QStringList kept;
    kept.reserve(lines.size());
    for (QString &line : lines) {
        qsizetype end = line.size();
        while (end > 0 && line.at(end - 1).isSpace())
            --end;
        line.truncate(end);
        if (!line.isEmpty())
            kept.append(line);
    }
    QString paragraph = kept.join(QLatin1Char('\n'));
    if (paragraph.trimmed().isEmpty())
        return;
    if (m_sections.isEmpty())
        m_sections.append(DocumentSection{});
    QString &into = m_sections.last().text;
    // The blank line between paragraphs counts against the cap too: with a cap of 100 and 60
    // characters held, a paragraph of 50 has 38 left and is cut there.
    const qint64 separator = into.isEmpty() ? 0 : 2;
    const qint64 room = m_maxCharacters - m_characters - separator;
    if (room <= 0) {
        m_full = true;
        return;
    }
    if (paragraph.size() > room) {
        qsizetype cut = qsizetype(room);
        // Do not split a surrogate pair.
        if (cut > 0 && paragraph.at(cut - 1).isHighSurrogate())
            --cut;
        paragraph.truncate(cut);
        m_full = true;
    }
    if (separator)
        into += QStringLiteral("\n\n");
    into += paragraph;
    m_characters += separator + paragraph.size();
}

bool SectionWriter::hasText() const
{
    for (const DocumentSection &section : m_sections) {
        if (!section.text.isEmpty())
            return true;
    }
    return false;
}

QList<DocumentSection> SectionWriter::takeSections()
{
    QList<DocumentSection> sections = std::move(m_sections);
    m_sections.clear();
    // Only the last section can lack text, since startSection reuses such a one; it is kept if it
    // has a heading.
    if (!sections.isEmpty() && sections.last().text.isEmpty() && sections.last().heading.isEmpty())
        sections.removeLast();
    return sections;
}

QString SectionWriter::capNote() const
{
    if (!m_full)
        return {};
    return QStringLiteral("Texte tronqué : seuls les %1 premiers caractères ont été gardés.")
        .arg(DocumentNumbers::grouped(m_maxCharacters));
}

QString DocumentNumbers::grouped(qint64 n)
{
    QString digits = QString::number(n < 0 ? -n : n);
    // Inserting from the right keeps the positions still to come valid: 1234567 becomes "1234
    // 567", then "1 234 567". Stopping at 0 avoids a leading space for "123".
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(' '));
    return n < 0 ? QLatin1Char('-') + digits : digits;
}
