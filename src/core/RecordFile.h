#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

// What skills.json and agents.json have in common: strict reading of optional keys, UUIDs
// in their upper-case 8-4-4-4-12 form, dates as seconds since 2001, and whole-file atomic
// writes that never silently destroy a file Nimbrel could not read.
namespace RecordFile {

// A UUID in the 8-4-4-4-12 hexadecimal form only (either case; no braces, no other form).
std::optional<QUuid> parseUuid(const QString &text);
QString uuidText(const QUuid &id);

// Seconds since 2001-01-01 00:00:00 UTC, kept within a range a date can hold.
QDateTime dateFromSeconds(double seconds);

// Reads the optional keys of one object. An absent key or a null value gives no value; a
// present value of another type (or a malformed UUID, or a number that is not a whole
// number) gives no value and marks the reading as failed.
class Fields
{
public:
    explicit Fields(const QJsonObject &object)
        : m_object(object)
    {
    }

    std::optional<QString> string(const char *key);
    std::optional<bool> boolean(const char *key);
    std::optional<double> number(const char *key);
    std::optional<qint64> integer(const char *key);
    std::optional<QUuid> uuid(const char *key);
    std::optional<QJsonObject> object(const char *key);
    std::optional<QJsonArray> array(const char *key);

    bool ok() const { return m_ok; }

private:
    std::optional<QJsonValue> present(const char *key);

    QJsonObject m_object;
    bool m_ok = true;
};

// One store's file: read once at start, rewritten whole after each change.
class Document
{
public:
    // `ownerOnly`: the file may hold secrets (tokens): it is readable by its owner alone from
    // its first byte.
    explicit Document(QString path, bool ownerOnly = false)
        : m_path(std::move(path))
        , m_ownerOnly(ownerOnly)
    {
    }

    const QString &path() const { return m_path; }

    // The file's bytes; no value when it cannot be read (absent, no permission). A file
    // that is there but cannot be opened is set aside like an undecodable one.
    std::optional<QByteArray> read();

    // Remembers that the file was read but could not be decoded: before the first write
    // replaces it, it is set aside as "<name>.unreadable" so the user's data is not lost.
    void markUnreadable() { m_setAside = true; }
    // Sets the unreadable file aside now rather than at the next write (the notice can then
    // name where it went); false when it stays in the way.
    bool setAsideNow();

    // Replaces the file atomically (a reader never sees half a file). Best effort: a failure
    // leaves the previous file as it was and is not reported.
    void write(const QByteArray &bytes);

    // Where the last write set the unreadable file aside; empty when it never did.
    const QString &setAsidePath() const { return m_setAsidePath; }

private:
    QString m_path;
    bool m_ownerOnly = false;
    bool m_setAside = false;
    QString m_setAsidePath;
};

} // namespace RecordFile
