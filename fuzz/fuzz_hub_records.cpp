// The Hub's answers: a search list or one repository's detail, decoded as the client does,
// and every derived value the screens show computed from what was accepted.
#include "catalogue/RemoteModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>

namespace {

void showEverything(const RemoteModel &model)
{
    model.author();
    model.displayName();
    model.downloadCountText();
    model.licenseLabel();
    model.totalSize();
    model.prettyContext();
    for (const RemoteModel::Sibling &file : model.ggufSiblings()) {
        RemoteModel::quantLabel(file);
        model.downloadURL(file);
    }
    model.defaultFile();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));
    const QJsonValue root = document.isArray() ? QJsonValue(document.array())
                            : document.isObject() ? QJsonValue(document.object())
                                                  : QJsonValue();
    QString error;
    if (const std::optional<RemoteModel> model = RemoteModel::fromJson(root, &error))
        showEverything(*model);
    if (const std::optional<QList<RemoteModel>> models = RemoteModel::listFromJson(root, &error)) {
        for (const RemoteModel &model : *models)
            showEverything(model);
    }
    return 0;
}
