#pragma once

#include "catalogue/RemoteModel.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <memory>
#include <optional>

class DownloadCancellation;
class StoreFit;

// The store screen's state and algorithms, without widgets: the curated selection, the
// Hub search that follows typing, and the details that cards fill in for themselves.
class StoreState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY changed)
    Q_PROPERTY(bool curatedLoaded READ curatedLoaded NOTIFY changed)
    Q_PROPERTY(bool onlyFitting READ onlyFitting WRITE setOnlyFitting NOTIFY changed)

public:
    // Results asked of the Hub at first, and added by each "Afficher plus".
    static constexpr int searchPage = 24;

    enum class Content { Loading, Grid, Empty };

    explicit StoreState(QObject *parent = nullptr, std::chrono::milliseconds searchDelay = std::chrono::milliseconds(450));

    const QString &query() const { return m_query; }
    // Each change (re)starts the search delay; only the latest search is applied.
    void setQuery(const QString &query);

    const QList<RemoteModel> &results() const { return m_results; }
    const QList<RemoteModel> &curated() const { return m_curated; }
    bool isSearching() const { return m_isSearching; }
    const std::optional<QString> &activeSearch() const { return m_activeSearch; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    bool curatedLoaded() const { return m_curatedLoaded; }

    // The search results while a search is shown, else the curated selection.
    const QList<RemoteModel> &shown() const;
    // What the grid shows: `shown`, less the models too big for this computer while
    // `onlyFitting` is on (a model whose verdict is not known yet stays).
    QList<RemoteModel> visible() const;
    bool onlyFitting() const { return m_onlyFitting; }
    void setOnlyFitting(bool on);
    StoreFit *fit() const { return m_fit; }

    // The Hub listed as many results as were asked: there may be more.
    bool canShowMore() const;
    int searchLimit() const { return m_limit; }
    // Asks the Hub again for the same text with one more page of results.
    void showMore();
    Content content() const;
    QString countText() const;     // "5 modèles", "1 modèle"
    QString resultsTitle() const;  // "Résultats pour « qwen »" or "Sélection Nimbrel"
    QString loadingText() const;
    QString emptyMessage() const;
    QString emptyActionTitle() const;
    // Turns the filter off when it hides everything; else clears the search, or fetches the
    // selection again when there is none.
    void emptyAction();

    // Fetches the detail of every curated repository (once, until emptyAction()).
    QCoro::Task<> loadCurated();

    // What a card shows and installs: the detail it fetched itself, else `model`.
    RemoteModel record(const RemoteModel &model) const;
    // Fetches the detail of a card whose record lists no GGUF file (or always, `force`).
    QCoro::Task<> resolveCard(RemoteModel model, bool force = false);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> search(quint64 generation);
    void restartSearch(); // a new generation, the requests of the previous one aborted
    bool allHiddenByFilter() const;

    QString m_query;
    QList<RemoteModel> m_results;
    QList<RemoteModel> m_curated;
    bool m_isSearching = false;
    std::optional<QString> m_activeSearch;
    std::optional<QString> m_errorMessage;
    bool m_curatedLoaded = false;
    bool m_loadingCurated = false;
    bool m_onlyFitting = false;
    StoreFit *m_fit;
    int m_limit = searchPage;
    int m_listed = 0; // how many repositories the last listing named
    QHash<QString, RemoteModel> m_live;
    QTimer m_searchDelay;
    quint64 m_generation = 0;
    // Fired when the query changes: the requests of the search it asked for are aborted.
    std::shared_ptr<DownloadCancellation> m_searchCancellation;
};

// Fetches the details of `ids` all at once and hands them back in the order they arrive;
// a request that fails is dropped, and `cancellation` aborts them all.
QCoro::Task<QList<RemoteModel>> enrichAll(QStringList ids, std::shared_ptr<DownloadCancellation> cancellation = {});
