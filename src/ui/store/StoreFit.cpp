/*
 * Judges whether a model file fits the machine's memory. Verdicts are worked out on each call from
 * m_machine and from the shapes that probe has stored in m_shapes, so changed means that an
 * earlier verdict may be out of date. A repository's shape is read once and serves all its files.
 */
#include "ui/store/StoreFit.h"

#include "catalogue/HuggingFaceClient.h"
#include "engine/EngineManager.h"
#include "engine/ServerContract.h"
#include "engine/SystemInfo.h"

#include <QPointer>

StoreFit::StoreFit(QObject *parent)
    : QObject(parent)
    , m_machine{SystemInfo::physicalMemoryBytes(), 0}
{
}

void StoreFit::setMachine(const ModelFit::Machine &machine)
{
    if (machine.ramBytes == m_machine.ramBytes && machine.gpuBytes == m_machine.gpuBytes)
        return;
    m_machine = machine;
    Q_EMIT changed();
}

void StoreFit::followEngine(EngineManager *engine)
{
    if (!engine)
        return;
    // Keeps the RAM figure and replaces only the card's. It runs on both engine signals and once
    // at the end, since the engine may already have reported its card before this call.
    auto update = [this, engine] {
        // Only while the engine may use the card: with it turned off, the RAM alone counts.
        const qint64 gpu = engine->gpuAllowed() ? ServerContract::deviceMemoryBytes(engine->gpuBackend()) : 0;
        setMachine({m_machine.ramBytes, gpu});
    };
    connect(engine, &EngineManager::gpuBackendChanged, this, update);
    connect(engine, &EngineManager::gpuAllowedChanged, this, update);
    update();
}

std::optional<ModelFit::Verdict> StoreFit::verdict(const RemoteModel &model, const RemoteModel::Sibling &file) const
{
    const std::optional<qint64> size = model.choiceSize(file);
    const std::optional<qint64> parameters = model.gguf ? model.gguf->total : std::nullopt;
    // A repository not probed yet and one whose probe gave no shape both yield an empty shape
    // here, which leaves the parameter count.
    if (const std::optional<ModelFit::Need> need = ModelFit::need(size, m_shapes.value(model.id), parameters,
                                                                  ServerContract::contextSize)) {
        if (const std::optional<ModelFit::Verdict> verdict = ModelFit::verdict(*need, m_machine))
            return verdict;
    }
    // Without the rest, the weights alone can still be too much.
    if (const std::optional<ModelFit::Need> weights = ModelFit::lowerBound(size)) {
        // Only TooBig can be concluded from a lower bound: weights that fit alone may no longer
        // fit once the rest is added.
        if (ModelFit::verdict(*weights, m_machine) == ModelFit::Verdict::TooBig)
            return ModelFit::Verdict::TooBig;
    }
    return std::nullopt;
}

QString StoreFit::text(const RemoteModel &model, const RemoteModel::Sibling &file) const
{
    const std::optional<ModelFit::Verdict> found = verdict(model, file);
    return found ? ModelFit::text(*found, m_machine) : QString();
}

std::optional<ModelFit::Verdict> StoreFit::cardVerdict(const RemoteModel &model) const
{
    const std::optional<RemoteModel::Sibling> file = model.defaultFile();
    return file ? verdict(model, *file) : std::nullopt;
}

QCoro::Task<> StoreFit::probe(RemoteModel model, RemoteModel::Sibling file, std::shared_ptr<DownloadCancellation> cancellation)
{
    const std::optional<QUrl> url = model.downloadURL(file);
    // An entry in m_shapes counts even when it holds no shape, so an unreadable file is not asked
    // for again.
    if (!url || m_shapes.contains(model.id) || m_probing.contains(model.id))
        co_return;
    QPointer<StoreFit> self(this);
    // Marked before the wait, so a second call for the same repository returns at once.
    m_probing.insert(model.id);
    QCoro::Task<HubResult<GgufFile::Shape>> request = HuggingFaceClient::ggufShape(*url, cancellation);
    const HubResult<GgufFile::Shape> read = co_await std::move(request);
    if (!self)
        co_return;
    // Taken out before the cancellation test, otherwise a cancelled probe would block its
    // repository for good.
    m_probing.remove(model.id);
    // A probe of a search the user has moved on from may come again with the next one.
    if (cancellation && cancellation->isCancelled())
        co_return;
    // Otherwise asked once per screen, answered or not: a failure leaves the estimate to the
    // parameter count.
    m_shapes.insert(model.id, read.value);
    Q_EMIT changed();
}

void StoreFit::probeAll(const QList<RemoteModel> &models, const std::shared_ptr<DownloadCancellation> &cancellation)
{
    for (const RemoteModel &model : models) {
        // Each probe runs to its first wait and then returns here, so the requests overlap.
        if (const std::optional<RemoteModel::Sibling> file = model.defaultFile())
            probe(model, *file, cancellation);
    }
}
