/*
 * Links the given server into a temporary application folder and writes the tiny model at the path
 * its LocalModel gives.
 */
#include "TinyEngine.h"

#include "TinyGguf.h"

#include <QDir>
#include <QFile>

TinyEngine::TinyEngine(const QString &server)
    : model{QStringLiteral("nimbrel/Tiny-GGUF"), QStringLiteral("Tiny-GGUF"), QStringLiteral("nimbrel"),
            QStringLiteral("tiny-Q8_0.gguf"), 1600000, QStringLiteral("Q8_0"), QDateTime::currentDateTimeUtc()}
{
    config.applicationDir = application.path();
    // The directories come before what goes into them; the first failure skips the rest and leaves
    // `ready` false.
    ready = QDir(application.path()).mkpath(QStringLiteral("Engine"))
            && QFile::link(server, application.filePath(QStringLiteral("Engine/llama-server")))
            && QDir().mkpath(model.directory()) && TinyGguf::write(model.fileURL());
}
