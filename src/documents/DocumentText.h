#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The text of one document as the reader found it, in reading order. A plain value: the reader
// process writes it as JSON on its standard output and Nimbrel reads it back.
struct DocumentSection
{
    // 1-based page of a PDF, chapter of an EPUB; 0 for formats without pages.
    int page = 0;
    // The nearest heading above this text, when the format marks headings; empty otherwise.
    QString heading;
    // Paragraphs separated by one blank line ("\n\n"); lines inside a paragraph by "\n".
    QString text;

    friend bool operator==(const DocumentSection &, const DocumentSection &) = default;
};

struct DocumentText
{
    enum class Format { Text, Markdown, Html, Csv, Pdf, Docx, Odt, Epub };

    Format format = Format::Text;
    // Pages of a PDF, chapters of an EPUB; 0 for the other formats.
    int pageCount = 0;
    QList<DocumentSection> sections;
    // Something the user should know about how it was read, in French, shown with its chip:
    // "Encodage incertain : lu comme Windows-1252.", "Lu jusqu'à la page 2 000 sur 9 000.".
    QString note;
    // Why nothing could be read, in French ("Ce PDF ne contient pas de texte (document
    // numérisé)"); no value when some text was read.
    std::optional<QString> problem;

    qsizetype characters() const;
    // Every section's text, separated by blank lines.
    QString plainText() const;

    // The reader's line format; keys are read back by the application that started it.
    QJsonObject toJson() const;
    static std::optional<DocumentText> fromJson(const QJsonObject &object);
    static DocumentText failed(Format format, const QString &problem);

    friend bool operator==(const DocumentText &, const DocumentText &) = default;
};
