// The three store files (models.json, skills.json, agents.json), each decoded from the same
// bytes. What a store accepts must survive its own save: decoding what it writes gives the
// same records, so nothing drifts or is lost from one launch to the next.
#include "catalogue/ModelStore.h"
#include "skills/SkillStore.h"
#include "agents/AgentStore.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    static QTemporaryDir dir;
    const QString registry = dir.filePath(QStringLiteral("models.json"));
    {
        QFile file(registry);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(bytes);
    }
    const LocalModelList models = ModelStore::load(registry);
    QJsonArray saved;
    for (const LocalModel &model : models)
        saved.append(model.toJson());
    {
        QFile file(registry);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(QJsonDocument(saved).toJson(QJsonDocument::Compact));
    }
    if (ModelStore::load(registry) != models)
        std::abort();

    if (const std::optional<SkillStore::Contents> skills = SkillStore::decode(bytes)) {
        const std::optional<SkillStore::Contents> again = SkillStore::decode(SkillStore::encode(*skills));
        if (!again || again->skills != skills->skills || again->activeSkillID != skills->activeSkillID)
            std::abort();
    }

    if (const std::optional<AgentList> agents = AgentStore::decode(bytes)) {
        const std::optional<AgentList> again = AgentStore::decode(AgentStore::encode(*agents));
        if (!again || *again != *agents)
            std::abort();
    }
    return 0;
}
