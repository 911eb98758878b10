#pragma once

#include "documents/DocumentText.h"

#include <QString>

// Gathers a document's text into sections as an extractor finds it: paragraphs under the
// current heading and page, with a cap on the characters kept. Past the cap, text is dropped
// and `full()` tells the extractor it can stop.
class SectionWriter
{
public:
    explicit SectionWriter(qint64 maxCharacters);

    // Starts a section; a current section without text is taken over rather than kept.
    void startSection(int page, const QString &heading);
    // The current section's heading, unless it has one.
    void setHeadingIfNone(const QString &heading);
    // A paragraph's text: trailing spaces of each line and blank lines inside go; empty
    // paragraphs are skipped.
    void addParagraph(const QString &text);

    bool full() const { return m_full; }
    qint64 characters() const { return m_characters; }
    bool hasText() const;
    // The sections written; "Texte tronqué..." is the note when the cap was reached.
    QList<DocumentSection> takeSections();
    QString capNote() const;

private:
    qint64 m_maxCharacters;
    qint64 m_characters = 0;
    bool m_full = false;
    QList<DocumentSection> m_sections;
};

namespace DocumentNumbers {
// 12345 → "12 345", grouped by thousands with a plain space as French text writes them here.
QString grouped(qint64 n);
} // namespace DocumentNumbers
