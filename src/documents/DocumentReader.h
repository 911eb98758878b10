#pragma once

#include "documents/DocumentText.h"

#include <QCoroTask>
#include <QString>

#include <chrono>

// Reads a document in a process of its own (nimbrel-reader): a hostile or broken file can make
// a parser spin, eat memory or crash, and none of that may reach the application. The reader
// runs with a memory limit and a deadline; past either, it is killed and the document is
// reported unreadable with the reason.
namespace DocumentReader {

struct Limits
{
    // Wall-clock time for one document, from start to the last byte of its answer.
    std::chrono::milliseconds deadline = std::chrono::seconds(60);
    // Address space of the reader process.
    qint64 memoryBytes = qint64(2) * 1024 * 1024 * 1024;
    // Characters of text kept from one document; the rest is left out with a note.
    qint64 maxCharacters = 16 * 1024 * 1024;
    // Pages of a PDF read at most; the rest is left out with a note.
    int maxPages = 5000;
    // DOCX, ODT and EPUB are zip archives: bytes inflated from one entry and from all of them,
    // and entries looked at. A zip bomb stops at these caps.
    qint64 maxEntryBytes = qint64(256) * 1024 * 1024;
    qint64 maxInflatedBytes = qint64(512) * 1024 * 1024;
    int maxEntries = 20000;
};

// Where nimbrel-reader is: beside the executable in the build, in libexec/nimbrel/ once installed.
QString readerProgram();

// The document's text, or a DocumentText whose `problem` says in French why it could not be
// read (unsupported, protected, broken, too slow, too large, reader crashed). Never throws.
QCoro::Task<DocumentText> read(QString path, Limits limits = {});

} // namespace DocumentReader
