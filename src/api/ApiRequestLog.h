#pragma once

#include <QAbstractListModel>
#include <QDateTime>
#include <QList>
#include <QString>

// One request the local API answered, as the sheet's log shows it. Never a prompt or an
// answer: what the request was, who sent it, and how it went.
struct ApiLogEntry
{
    QDateTime time;
    QString application; // the User-Agent, made safe to show
    QString endpoint;    // "POST /v1/chat/completions"
    QString model;
    int status = 0;
    int promptTokens = -1; // -1: not known
    int answerTokens = -1;
    qint64 durationMs = 0;
    double tokensPerSecond = -1;

    // "12:04:31 · curl/8.1 · POST /v1/chat/completions · tiny/Tiny · 200 · 12 → 48 jetons · 1,2 s · 40 jetons/s"
    QString summary() const;
    // Text from a client, fit to show: control, bidirectional and zero-width characters become
    // a visible "�", and it is cut at `length` characters.
    static QString shown(const QString &text, int length);

    friend bool operator==(const ApiLogEntry &, const ApiLogEntry &) = default;
};

// The last requests, newest first, in memory only.
class ApiRequestLog : public QAbstractListModel
{
    Q_OBJECT

public:
    static constexpr int capacity = 500;
    enum Role { SummaryRole = Qt::UserRole + 1, StatusRole };

    using QAbstractListModel::QAbstractListModel;

    void append(const ApiLogEntry &entry);
    void clear();
    const QList<ApiLogEntry> &entries() const { return m_entries; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    QList<ApiLogEntry> m_entries;
};
