/*
 * Resolves a dictation model id to a file to download, with the size and digest expected of it. A
 * built-in table supplies the choices and the default values, while the INI file can override each
 * value separately. Every lookup goes through find, and an unknown id falls back to the first
 * table entry. Settings are reopened on each call, so an edit to the file needs no reload step
 * here.
 */
#include "speech/DictationSettings.h"

#include "catalogue/HuggingFaceClient.h"
#include "core/SafePath.h"

#include <QDir>
#include <QRegularExpression>
#include <QSettings>

namespace {

struct PinnedModel
{
    QString id;
    QString title;
    QString detail;
    QString repository;
    QString file;
    qint64 size;
    QByteArray sha256;
};

const QList<PinnedModel> &pinned()
{
    // Order matters: the first entry is the default choice. The list is static and constant, so
    // the pointers find returns stay valid.
    static const QList<PinnedModel> models{
        {QStringLiteral("base"), QStringLiteral("Rapide : base (60 Mo)"),
         QStringLiteral("Le plus rapide, conseillé pour la plupart des ordinateurs."),
         QStringLiteral("ggerganov/whisper.cpp"), QStringLiteral("ggml-base-q5_1.bin"), 59707625,
         "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898"},
        {QStringLiteral("small"), QStringLiteral("Précis : small (190 Mo)"),
         QStringLiteral("Meilleur en français, environ trois fois plus lent."),
         QStringLiteral("ggerganov/whisper.cpp"), QStringLiteral("ggml-small-q5_1.bin"), 190085487,
         "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb"},
    };
    return models;
}

const PinnedModel *find(const QString &id)
{
    for (const PinnedModel &model : pinned())
        if (model.id == id)
            return &model;
    return nullptr;
}

// The setting `key` when `valid` accepts it; otherwise the built-in value, which is written
// when the setting is absent so that the file shows what can be changed.
QString setting(QSettings &settings, const QString &key, const QString &builtIn, const auto &valid)
{
    // Looking up a value can thus write to the settings file, even from the const modelFile.
    if (!settings.contains(key)) {
        settings.setValue(key, builtIn);
        return builtIn;
    }
    // The trimmed text is both what gets checked and what is returned. A rejected value stays in
    // the file for the user to correct, and the warning repeats at each read.
    const QString value = settings.value(key).toString().trimmed();
    if (valid(value))
        return value;
    qWarning("Réglage de dictée %s ignoré : valeur invalide.", qPrintable(key));
    return builtIn;
}

} // namespace

DictationSettings::DictationSettings(QString file)
    : m_file(std::move(file))
{
}

QList<SpeechRecognizer::ModelOption> DictationSettings::modelOptions()
{
    QList<SpeechRecognizer::ModelOption> options;
    for (const PinnedModel &model : pinned())
        options << SpeechRecognizer::ModelOption{model.id, model.title, model.detail};
    return options;
}

QString DictationSettings::modelChoice() const
{
    const QString id = QSettings(m_file, QSettings::IniFormat).value(QStringLiteral("dictation/model")).toString();
    // An unknown saved id is only replaced in the result; the file keeps it until setModelChoice
    // stores another.
    return find(id) ? id : pinned().first().id;
}

void DictationSettings::setModelChoice(const QString &id)
{
    if (!find(id))
        return;
    QSettings settings(m_file, QSettings::IniFormat);
    settings.setValue(QStringLiteral("dictation/model"), id);
}

WhisperModelFile DictationSettings::modelFile(const QString &id, const QString &directory) const
{
    const PinnedModel *model = find(id);
    if (!model)
        model = &pinned().first();
    QSettings settings(m_file, QSettings::IniFormat);
    // Keys are grouped by the id actually found, for example "dictation/base/file", so an unknown
    // id reads and writes the default model's group.
    settings.beginGroup(QStringLiteral("dictation/") + model->id);
    // Joined into a URL and a path: an owner and a repository, and a plain file name.
    const QString repository = setting(settings, QStringLiteral("repository"), model->repository, [](const QString &value) {
        // Exactly one slash: "ggerganov/whisper.cpp" passes, while "whisper.cpp" or "a/b/c" falls
        // back to the built-in repository.
        return SafePath::isSafeRelativePath(value) && value.count(u'/') == 1;
    });
    const QString file = setting(settings, QStringLiteral("file"), model->file, [](const QString &value) {
        return SafePath::isSafeRelativePath(value) && !value.contains(u'/');
    });
    const QString size = setting(settings, QStringLiteral("size"), QString::number(model->size), [](const QString &value) {
        bool ok = false;
        // Zero, negative, non-numeric and overflowing sizes are all refused, so the conversion at
        // the end cannot fail.
        return value.toLongLong(&ok) > 0 && ok;
    });
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
    const QString sha256 = setting(settings, QStringLiteral("sha256"), QString::fromLatin1(model->sha256),
                                   [](const QString &value) { return digest.match(value.toLower()).hasMatch(); });

    QUrl url(HuggingFaceClient::baseURL());
    // Appended to the base URL's own path so that a mirror served under a prefix keeps it. The
    // defaults for "base" add "/ggerganov/whisper.cpp/resolve/main/ggml-base-q5_1.bin".
    url.setPath(url.path() + QStringLiteral("/%1/resolve/main/%2").arg(repository, file));
    // The digest check accepts capitals, so the value is lowered here to give one form for
    // comparison.
    return {QDir(directory).filePath(file), size.toLongLong(), sha256.toLower().toLatin1(), url};
}
