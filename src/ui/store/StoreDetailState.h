#pragma once

#include "catalogue/RemoteModel.h"

#include <QCoroTask>
#include <QObject>

#include <optional>

// The detail sheet's state without widgets: which file is chosen, and the repository's
// detail, fetched when the record it was opened with lists no GGUF file.
class StoreDetailState : public QObject
{
    Q_OBJECT
public:
    explicit StoreDetailState(RemoteModel model, QObject *parent = nullptr);

    const RemoteModel &model() const { return m_model; }
    // The fetched detail when there is one, else the record the sheet was opened with.
    const RemoteModel &displayed() const { return m_live ? *m_live : m_model; }
    const std::optional<RemoteModel::Sibling> &selectedFile() const { return m_selected; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    void select(const RemoteModel::Sibling &file);
    // Preselects the recommended file (else the first GGUF file) and fetches the detail
    // when needed.
    void appear();
    QCoro::Task<> resolveIfNeeded();

Q_SIGNALS:
    void changed();

private:
    void preselect();

    RemoteModel m_model;
    std::optional<RemoteModel> m_live;
    std::optional<RemoteModel::Sibling> m_selected;
    std::optional<QString> m_errorMessage;
    bool m_resolving = false;
};
