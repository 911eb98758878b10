#pragma once

#include "catalogue/LocalModel.h"
#include "engine/EngineManager.h"

#include <QTemporaryDir>

#include <optional>

// The real engine and the tiny model as a package and a new user have them: llama-server carried
// in an application folder's Engine/, and the tiny model written in the models folder. For the
// end-to-end tests; `server` is NIMBREL_LLAMA_SERVER.
struct TinyEngine
{
    explicit TinyEngine(const QString &server);

    // False when the engine could not be carried or the model written.
    bool ready = false;
    QTemporaryDir application;
    EngineConfig config = EngineConfig::defaults();
    LocalModel model;
};
