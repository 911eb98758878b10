/*
 * Reads typed values out of JSON records and keeps the file that holds them from being lost.
 * Fields gives no value both for a missing key and for one of the wrong type, but only the second
 * clears m_ok, so a caller can tell an optional field from a damaged record. Document notes in
 * read() that a file is there but cannot be opened, and write() moves such a file aside before it
 * puts a new one in its place.
 */
#include "core/RecordFile.h"

#include "core/ReferenceDate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace RecordFile {

std::optional<QUuid> parseUuid(const QString &text)
{
    // QUuid::fromString also takes other forms, such as one in braces, so the shape is checked
    // first. The all-zero text passes and gives a null QUuid, not an empty optional.
    if (text.size() != 36)
        return std::nullopt;
    for (int i = 0; i < 36; ++i) {
        const QChar c = text.at(i);
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != QLatin1Char('-'))
                return std::nullopt;
        } else {
            const char16_t u = c.unicode();
            if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F')))
                return std::nullopt;
        }
    }
    return QUuid::fromString(text);
}

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QDateTime dateFromSeconds(double seconds)
{
    // About ±3 million years: far beyond any real date, and no overflow on the way to
    // milliseconds.
    constexpr double limit = 1.0e14;
    // 1e300 becomes 1e14 seconds, or 1e17 milliseconds, well inside a qint64.
    return ReferenceDate::fromSeconds(std::clamp(seconds, -limit, limit));
}

std::optional<QJsonValue> Fields::present(const char *key)
{
    const QJsonValue value = m_object.value(QLatin1String(key));
    // An explicit null counts as a missing key, so neither touches m_ok.
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return value;
}

std::optional<QString> Fields::string(const char *key)
{
    const std::optional<QJsonValue> value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isString()) {
        m_ok = false;
        return std::nullopt;
    }
    return value->toString();
}

std::optional<bool> Fields::boolean(const char *key)
{
    const std::optional<QJsonValue> value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isBool()) {
        m_ok = false;
        return std::nullopt;
    }
    return value->toBool();
}

std::optional<double> Fields::number(const char *key)
{
    const std::optional<QJsonValue> value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isDouble() || !std::isfinite(value->toDouble())) {
        m_ok = false;
        return std::nullopt;
    }
    return value->toDouble();
}

std::optional<qint64> Fields::integer(const char *key)
{
    const std::optional<QJsonValue> value = present(key);
    if (!value)
        return std::nullopt;
    // Anything but a number becomes NaN, so the one test below refuses it too. The bound of 9.0e18
    // stays under 2^63, about 9.22e18.
    const double number = value->isDouble() ? value->toDouble() : NAN;
    // 12.5 iterations is as wrong as "12"; so is a count no integer can hold.
    if (!std::isfinite(number) || std::trunc(number) != number || std::abs(number) > 9.0e18) {
        m_ok = false;
        return std::nullopt;
    }
    // Read from the JSON value, not from the double: 9007199254740993 would lose its last digit
    // there.
    return value->toInteger();
}

std::optional<QUuid> Fields::uuid(const char *key)
{
    const std::optional<QString> text = string(key);
    if (!text)
        return std::nullopt;
    // A value that is not text has already cleared m_ok in string(); this covers text that is no
    // UUID.
    const std::optional<QUuid> id = parseUuid(*text);
    if (!id)
        m_ok = false;
    return id;
}

std::optional<QJsonObject> Fields::object(const char *key)
{
    const std::optional<QJsonValue> value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isObject()) {
        m_ok = false;
        return std::nullopt;
    }
    return value->toObject();
}

std::optional<QJsonArray> Fields::array(const char *key)
{
    const std::optional<QJsonValue> value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isArray()) {
        m_ok = false;
        return std::nullopt;
    }
    return value->toArray();
}

std::optional<QByteArray> Document::read()
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        // A missing file is no failure and leaves nothing to protect. An empty file opens and
        // gives empty bytes, not an empty optional.
        if (QFileInfo::exists(m_path))
            m_setAside = true;
        return std::nullopt;
    }
    return file.readAll();
}

bool Document::setAsideNow()
{
    if (!m_setAside)
        return true;
    // Never over an earlier copy set aside.
    QString aside = m_path + QStringLiteral(".unreadable");
    // The names tried are ".unreadable", then ".unreadable-2", ".unreadable-3" and so on.
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = m_path + QStringLiteral(".unreadable-%1").arg(n);
    // A failed rename blocks the write only while the old file is still there; if it has gone
    // meanwhile, nothing can be overwritten.
    if (!QFile::rename(m_path, aside) && QFileInfo::exists(m_path))
        return false;
    // Cleared so that the next write does not move the newly written file aside as well.
    m_setAside = false;
    m_setAsidePath = aside;
    return true;
}

void Document::write(const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // Never write while the unreadable file stays in the way.
    if (!setAsideNow())
        return;
    // The bytes go to a temporary file that replaces the old one in commit(), so a return before
    // that leaves the old content whole.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // Before the first byte: the new file takes the place of the old one with these rights.
    if (m_ownerOnly && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return;
    file.write(bytes);
    file.commit();
}

} // namespace RecordFile
