#pragma once

#include "catalogue/LocalModel.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

class EngineManager;
class ModelStore;
class MachinePool;

// A headless end-to-end check of the inference path: load one installed model, stream a
// one-sentence greeting, judge it, write a plain-text report and quit. Runs only when
// NIMBREL_SMOKE_MODEL names a model.
namespace SmokeHarness {

// Returns at once; the check runs as a task on the main thread and ends with `quit`
// (the application's quit by default).
// With `machines`, the report names each other computer the load used.
void startIfRequested(EngineManager *engine, ModelStore *store, std::function<void()> quit = {},
                      MachinePool *machines = nullptr);

// The installed model the argument names: exact id, else part of an id, else part of a
// friendly name (both ignoring case), first in registry order.
std::optional<LocalModel> findModel(const ModelStore &store, const QString &argument);

// The report's last line for a reply.
QString verdict(const QString &reply);

// The whole check; returns the report text.
QCoro::Task<QString> run(EngineManager *engine, ModelStore *store, QString argument, MachinePool *machines = nullptr);

QString reportPath();

} // namespace SmokeHarness
