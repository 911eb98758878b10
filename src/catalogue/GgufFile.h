#pragma once

#include "catalogue/LocalModel.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

// What Nimbrel checks of a GGUF file before it takes it into the library, and the record a
// file on the disk becomes.
namespace GgufFile {

// The bytes read for the check: magic, version, tensor count and metadata count.
inline constexpr int headerSize = 24;

// Why these first bytes are not a GGUF file llama.cpp reads, in French; no value when
// they are one (magic "GGUF", version 2 or 3, counts present).
std::optional<QString> headerProblem(QByteArrayView head);
// "modele-00001-of-00003.gguf": one part of a model cut into several files.
bool isSplitPart(const QString &fileName);
// The quantisation named in a file name ("Q4_K_M", "IQ3_XS", "F16"), "gguf" when none is.
QString quantFromFileName(const QString &fileName);
// The entry of a file imported from the disk: author "local", id "local/<name>".
LocalModel importedRecord(const QString &fileName, qint64 size);

} // namespace GgufFile
