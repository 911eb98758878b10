#pragma once

#include "documents/DocumentReader.h"
#include "documents/DocumentText.h"

#include <QString>

#include <chrono>

// Turns a file into its text, in this process: what nimbrel-reader runs, and what the tests
// and the fuzz target call directly. Every reader is bounded by the limits: characters kept,
// pages read, bytes inflated, time (checked between pages and chapters).
namespace DocumentExtraction {

// The format from the name and the first bytes, then its reader. A file that is not a
// document, missing, unreadable or not a regular file gives a DocumentText with a problem.
DocumentText extract(const QString &path, const DocumentReader::Limits &limits);

// One reader, whatever the file's name says.
DocumentText extractAs(const QString &path, DocumentText::Format format, const DocumentReader::Limits &limits);

DocumentText readText(const QString &path, DocumentText::Format format, const DocumentReader::Limits &limits);
DocumentText readHtml(const QString &path, const DocumentReader::Limits &limits);
DocumentText readPdf(const QString &path, const DocumentReader::Limits &limits);
DocumentText readDocx(const QString &path, const DocumentReader::Limits &limits);
DocumentText readOdt(const QString &path, const DocumentReader::Limits &limits);
DocumentText readEpub(const QString &path, const DocumentReader::Limits &limits);

// Time spent on one document: readers stop between pages past three quarters of the
// deadline, so the reader answers with what it has before it is killed.
class Budget
{
public:
    explicit Budget(std::chrono::milliseconds deadline)
        : m_start(std::chrono::steady_clock::now())
        , m_allowed(deadline * 3 / 4)
    {
    }
    bool spent() const { return std::chrono::steady_clock::now() - m_start > m_allowed; }

private:
    std::chrono::steady_clock::time_point m_start;
    std::chrono::milliseconds m_allowed;
};

// Reads at most `maxBytes` of a file; a problem in French when it cannot be read.
struct FileBytes
{
    QByteArray bytes;
    bool cut = false;
    std::optional<QString> problem;
};
FileBytes readBytes(const QString &path, qint64 maxBytes);

// "Lu jusqu'à la page 2 000 sur 9 000." with `where` "à la page", "au chapitre" for EPUB.
QString stoppedAtNote(int done, int total, const QString &where);

// Joins two notes with a space.
QString joinedNotes(const QString &first, const QString &second);

} // namespace DocumentExtraction
