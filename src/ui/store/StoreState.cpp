/*
 * Decides what the store lists: the curated selection, or the results once a search is active.
 * Both are gathered in the same way, a list of ids followed by one detail request per id, then
 * filtered, sorted and handed to StoreFit for probing. A query waits for the delay timer before
 * search runs, and each restart raises m_generation so that late answers are dropped. Views read
 * through visible and content after each changed.
 */
#include "ui/store/StoreState.h"

#include "catalogue/EmbeddingModels.h"
#include "catalogue/HuggingFaceClient.h"
#include "ui/store/StoreFit.h"

#include <QCoroSignal>
#include <QPointer>

#include <algorithm>

namespace {

bool isGated(const RemoteModel &model)
{
    return model.gated && model.gated->isGated;
}

// Counts the detail requests still out and says when the last one is in.
class Gathering : public QObject
{
    Q_OBJECT
public:
    // Successful answers only, in order of arrival.
    QList<RemoteModel> arrived;
    // Must hold the full number of requests before the first answer is taken.
    int pending = 0;

    void take(const HubResult<RemoteModel> &result)
    {
        if (result.value)
            arrived.append(*result.value);
        // Failures count down too; otherwise one failed request would leave the wait without an
        // end.
        if (--pending == 0)
            Q_EMIT done();
    }

Q_SIGNALS:
    void done();
};

} // namespace

QCoro::Task<QList<RemoteModel>> enrichAll(QStringList ids, std::shared_ptr<DownloadCancellation> cancellation)
{
    // With no request, no answer would ever emit done.
    if (ids.isEmpty())
        co_return {};
    Gathering gathering;
    gathering.pending = int(ids.size());
    for (const QString &id : ids) {
        QCoro::Task<HubResult<RemoteModel>> request = HuggingFaceClient::detail(id, cancellation);
        // The reference stays valid because gathering lives in this coroutine's frame, which waits
        // below until the last answer.
        QCoro::connect(std::move(request), &gathering, [&gathering](const HubResult<RemoteModel> &result) {
            gathering.take(result);
        });
    }
    // Every answer comes back through the event loop, after this wait has begun.
    co_await qCoro(&gathering, &Gathering::done);
    co_return gathering.arrived;
}

StoreState::StoreState(QObject *parent, std::chrono::milliseconds searchDelay)
    : QObject(parent)
    , m_fit(new StoreFit(this))
{
    // A new verdict can change which models pass the filter.
    connect(m_fit, &StoreFit::changed, this, &StoreState::changed);
    m_searchDelay.setSingleShot(true);
    m_searchDelay.setInterval(searchDelay);
    // The generation is read when the timer fires, so the search carries the latest one.
    connect(&m_searchDelay, &QTimer::timeout, this, [this] { search(m_generation); });
}

void StoreState::setQuery(const QString &query)
{
    if (query == m_query)
        return;
    m_query = query;
    m_limit = searchPage;
    restartSearch();
    // Starting a running timer begins the delay again, so quick typing leads to one search, for
    // the last text.
    m_searchDelay.start();
    Q_EMIT changed();
}

void StoreState::restartSearch()
{
    ++m_generation; // a search still under way is now out of date, and its requests end now
    if (m_searchCancellation)
        m_searchCancellation->cancel();
    // The old requests keep their cancelled token; the next search needs a fresh one.
    m_searchCancellation = std::make_shared<DownloadCancellation>();
}

bool StoreState::canShowMore() const
{
    // m_listed counts the answers before filtering. With a limit of 40, 40 listed models allow
    // another page even if only 12 remain visible, while 39 mean the list has ended.
    return m_activeSearch && !m_activeSearch->isEmpty() && !m_isSearching && m_listed >= m_limit;
}

void StoreState::showMore()
{
    if (!canShowMore())
        return;
    m_limit += searchPage;
    restartSearch();
    // The whole list is asked for again with the larger limit, without the typing delay.
    search(m_generation);
}

void StoreState::setOnlyFitting(bool on)
{
    if (on == m_onlyFitting)
        return;
    m_onlyFitting = on;
    Q_EMIT changed();
}

QList<RemoteModel> StoreState::visible() const
{
    QList<RemoteModel> models = shown();
    // Only a definite TooBig hides a model; one without a verdict stays visible, and may vanish
    // when its probe answers.
    if (m_onlyFitting)
        models.removeIf([this](const RemoteModel &model) { return m_fit->cardVerdict(model) == ModelFit::Verdict::TooBig; });
    return models;
}

QCoro::Task<> StoreState::search(quint64 generation)
{
    QPointer<StoreState> self(this);
    const QString text = m_query.trimmed();
    if (text.isEmpty()) {
        m_results.clear();
        // Without an active search, shown returns to the curated selection.
        m_activeSearch.reset();
        m_errorMessage.reset();
        m_isSearching = false;
        Q_EMIT changed();
        co_return;
    }
    m_isSearching = true;
    m_activeSearch = text;
    Q_EMIT changed();

    // Copied because restartSearch may replace the member during the waits below.
    const std::shared_ptr<DownloadCancellation> cancellation = m_searchCancellation;
    QCoro::Task<HubResult<QList<RemoteModel>>> listing = HuggingFaceClient::search(text, m_limit, cancellation);
    const HubResult<QList<RemoteModel>> found = co_await std::move(listing);
    // The flag m_isSearching is left alone here: the newer generation's search sets and clears it.
    if (!self || generation != m_generation)
        co_return;
    if (!found.value) {
        m_errorMessage = found.error ? found.error->description() : QString();
        m_isSearching = false;
        Q_EMIT changed();
        co_return;
    }
    QStringList ids;
    for (const RemoteModel &model : *found.value)
        ids << model.id;
    m_listed = int(ids.size());
    QCoro::Task<QList<RemoteModel>> details = enrichAll(ids, cancellation);
    QList<RemoteModel> detailed = co_await std::move(details);
    if (!self || generation != m_generation)
        co_return;
    // Done after m_listed is set, so models dropped here do not end the paging early.
    detailed.removeIf([](const RemoteModel &model) { return isGated(model) || model.ggufSiblings().isEmpty(); });
    // The Hub lists by downloads; the details arrive in any order.
    std::stable_sort(detailed.begin(), detailed.end(), [](const RemoteModel &a, const RemoteModel &b) {
        return a.downloads.value_or(0) > b.downloads.value_or(0);
    });
    m_results = detailed;
    m_errorMessage.reset();
    m_isSearching = false;
    // Sharing the search's token lets the next restart cancel these probes too.
    m_fit->probeAll(m_results, cancellation);
    Q_EMIT changed();
}

QCoro::Task<> StoreState::loadCurated()
{
    if (m_curatedLoaded || m_loadingCurated)
        co_return;
    QPointer<StoreState> self(this);
    m_loadingCurated = true;
    QCoro::Task<QList<RemoteModel>> details = enrichAll(HuggingFaceClient::curatedIDs() + EmbeddingModels::curatedIDs());
    QList<RemoteModel> curated = co_await std::move(details);
    if (!self)
        co_return;
    curated.removeIf(isGated);
    std::stable_sort(curated.begin(), curated.end(), [](const RemoteModel &a, const RemoteModel &b) {
        return a.downloads.value_or(0) > b.downloads.value_or(0);
    });
    m_curated = curated;
    // Set even when no detail arrived, so that content moves from Loading to Empty; emptyAction
    // clears it to try again.
    m_curatedLoaded = true;
    m_loadingCurated = false;
    m_fit->probeAll(m_curated);
    Q_EMIT changed();
}

const QList<RemoteModel> &StoreState::shown() const
{
    return m_activeSearch && !m_activeSearch->isEmpty() ? m_results : m_curated;
}

StoreState::Content StoreState::content() const
{
    // Earlier models stay on screen while a new search runs. The curated selection matters only
    // when no search is active.
    if ((m_isSearching && shown().isEmpty()) || (!m_curatedLoaded && !m_activeSearch))
        return Content::Loading;
    return visible().isEmpty() ? Content::Empty : Content::Grid;
}

QString StoreState::countText() const
{
    const qsizetype count = visible().size();
    // French keeps the singular for zero: "0 modèle", "1 modèle", "2 modèles".
    return QStringLiteral("%1 modèle%2").arg(count).arg(count >= 2 ? QStringLiteral("s") : QString());
}

QString StoreState::resultsTitle() const
{
    if (m_activeSearch && !m_activeSearch->isEmpty())
        return QStringLiteral("Résultats pour « %1 »").arg(*m_activeSearch);
    return QStringLiteral("Sélection Nimbrel");
}

QString StoreState::loadingText() const
{
    return m_isSearching ? QStringLiteral("Recherche sur Hugging Face…") : QStringLiteral("Chargement de la sélection…");
}

bool StoreState::allHiddenByFilter() const
{
    // Tells a list emptied by the filter from one that was empty already; the message, the
    // button's title and its action all depend on it.
    return !shown().isEmpty() && visible().isEmpty();
}

QString StoreState::emptyMessage() const
{
    if (allHiddenByFilter())
        return QStringLiteral("Aucun de ces modèles ne tient dans la mémoire de cet ordinateur.");
    return m_activeSearch ? QStringLiteral("Essayez un autre nom de modèle ou une quantification différente.")
                          : QStringLiteral("La sélection n'a pas pu être chargée. Vérifiez votre connexion puis réessayez.");
}

QString StoreState::emptyActionTitle() const
{
    if (allHiddenByFilter())
        return QStringLiteral("Afficher tous les modèles");
    // Tests the same conditions in the same order as emptyAction, so the title matches what the
    // button does.
    return m_query.isEmpty() ? QStringLiteral("Actualiser la sélection") : QStringLiteral("Effacer la recherche");
}

void StoreState::emptyAction()
{
    if (allHiddenByFilter()) {
        setOnlyFitting(false);
        return;
    }
    if (!m_query.isEmpty()) {
        setQuery(QString());
        return;
    }
    // Must be cleared first, or loadCurated would return at once.
    m_curatedLoaded = false;
    Q_EMIT changed();
    loadCurated();
}

RemoteModel StoreState::record(const RemoteModel &model) const
{
    // The detail fetched by resolveCard when there is one, else the record passed in.
    return m_live.value(model.id, model);
}

QCoro::Task<> StoreState::resolveCard(RemoteModel model, bool force)
{
    // The force argument skips only the test for listed files; a detail already fetched is not
    // fetched again.
    if ((!force && !record(model).ggufSiblings().isEmpty()) || m_live.contains(model.id))
        co_return;
    QPointer<StoreState> self(this);
    QCoro::Task<HubResult<RemoteModel>> request = HuggingFaceClient::detail(model.id);
    const HubResult<RemoteModel> detail = co_await std::move(request);
    // On failure the card keeps its record, and a later call may try again since nothing was
    // stored.
    if (!self || !detail.value || isGated(*detail.value))
        co_return;
    m_live.insert(model.id, *detail.value);
    m_fit->probeAll({*detail.value});
    Q_EMIT changed();
}

#include "StoreState.moc"
