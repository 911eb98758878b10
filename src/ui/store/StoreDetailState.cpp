/*
 * Chooses a file as soon as the opening record lists one, and otherwise waits for the repository's
 * detail and chooses from that. The appear call starts this path, and changed tells listeners to
 * read the state again. Readers go through displayed, which switches to the fetched detail once it
 * has arrived.
 */
#include "ui/store/StoreDetailState.h"

#include "catalogue/HuggingFaceClient.h"

#include <QPointer>

StoreDetailState::StoreDetailState(RemoteModel model, QObject *parent)
    : QObject(parent)
    , m_model(std::move(model))
{
}

void StoreDetailState::select(const RemoteModel::Sibling &file)
{
    if (m_selected == file)
        return;
    m_selected = file;
    Q_EMIT changed();
}

void StoreDetailState::preselect()
{
    if (m_selected)
        return;
    const RemoteModel &shown = displayed();
    if (std::optional<RemoteModel::Sibling> recommended = shown.defaultFile())
        m_selected = recommended;
    else if (!shown.ggufSiblings().isEmpty())
        m_selected = shown.ggufSiblings().first();
}

void StoreDetailState::appear()
{
    preselect();
    Q_EMIT changed();
    resolveIfNeeded();
}

QCoro::Task<> StoreDetailState::resolveIfNeeded()
{
    // A failed fetch leaves m_live empty, so a later call may try again.
    if (m_live || m_resolving || !displayed().ggufSiblings().isEmpty())
        co_return;
    QPointer<StoreDetailState> self(this);
    m_resolving = true;
    QCoro::Task<HubResult<RemoteModel>> request = HuggingFaceClient::detail(m_model.id);
    const HubResult<RemoteModel> detail = co_await std::move(request);
    // The object may be destroyed during the wait, so no member is touched before this test.
    if (!self)
        co_return;
    m_resolving = false;
    if (detail.value) {
        m_live = *detail.value;
        // A file chosen during the wait stays chosen.
        preselect();
    } else {
        m_errorMessage = detail.error ? detail.error->description() : QString();
    }
    Q_EMIT changed();
}
