#pragma once

#include "catalogue/ModelFit.h"
#include "catalogue/RemoteModel.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>

#include <memory>

class DownloadCancellation;
class EngineManager;

// What the store says of each choice: whether it fits this computer. Reads each
// repository's model shape once from the head of one of its GGUF files (every file of a
// repository is the same model in another quantisation) and weighs the memory it needs
// against the RAM and, once the engine has reported one, the graphics card.
class StoreFit : public QObject
{
    Q_OBJECT
public:
    // The machine's RAM as the system reports it.
    explicit StoreFit(QObject *parent = nullptr);

    const ModelFit::Machine &machine() const { return m_machine; }
    void setMachine(const ModelFit::Machine &machine);
    // Takes the graphics card's memory from the device line the engine reports.
    void followEngine(EngineManager *engine);

    std::optional<ModelFit::Verdict> verdict(const RemoteModel &model, const RemoteModel::Sibling &file) const;
    // The verdict's sentence, empty when there is none yet.
    QString text(const RemoteModel &model, const RemoteModel::Sibling &file) const;
    // The verdict of the file a card installs.
    std::optional<ModelFit::Verdict> cardVerdict(const RemoteModel &model) const;

    // Reads the shape of `model` from `file` unless it has been read, or is being read.
    QCoro::Task<> probe(RemoteModel model, RemoteModel::Sibling file, std::shared_ptr<DownloadCancellation> cancellation = {});
    // Probes each model's recommended file, all at once.
    void probeAll(const QList<RemoteModel> &models, const std::shared_ptr<DownloadCancellation> &cancellation = {});
    bool hasProbed(const QString &id) const { return m_shapes.contains(id); }

Q_SIGNALS:
    void changed();

private:
    ModelFit::Machine m_machine;
    // Per repository: its shape, or none when its file did not say.
    QHash<QString, std::optional<GgufFile::Shape>> m_shapes;
    QSet<QString> m_probing;
};
