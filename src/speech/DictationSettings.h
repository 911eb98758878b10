#pragma once

#include "chat/SpeechRecognizer.h"
#include "speech/WhisperModelFile.h"

#include <QList>
#include <QString>

// Dictation's settings, kept in Nimbrel's settings file: the recognition model the user chose,
// and for each model the file published on the Hub with its exact size and SHA-256. Those
// pinned values are settings (written with the values below the first time they are read), so
// a model republished with new values takes an edited setting, not a new build. A value that
// is not of its kind (a file name with a folder in it, a digest that is not one) is replaced
// by the built-in one.
class DictationSettings
{
public:
    explicit DictationSettings(QString file);

    // "base", the default, then "small": better French, about three times slower.
    static QList<SpeechRecognizer::ModelOption> modelOptions();

    // The saved choice; "base" when none or an unknown one is saved.
    QString modelChoice() const;
    void setModelChoice(const QString &id);

    // The file of model `id` (one of modelOptions()) in `directory`, fetched from the Hub
    // (or the one HF_ENDPOINT names).
    WhisperModelFile modelFile(const QString &id, const QString &directory) const;

private:
    QString m_file;
};
