#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

// A whisper model file as dictation expects it: its place, and the exact size and SHA-256
// it was published with. whisper.cpp trusts its input (a file cut inside its header aborts
// the process, one cut in its vocabulary loads as a model that hears nothing), so a file is
// checked against these before it is ever loaded.
struct WhisperModelFile
{
    QString path;
    qint64 size = 0;
    QByteArray sha256; // lower-case hex
    QUrl url;          // where it is fetched from when missing or damaged

    // No value when the file is there with the expected size and digest; otherwise why not,
    // in French. Reads the whole file: call it off the main thread.
    std::optional<QString> problem() const;
};
