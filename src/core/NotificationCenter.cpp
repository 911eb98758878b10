/*
 * Relays a named message to whatever is connected to the posted signal, and reads a tab index out
 * of the object that travels with it.
 */
#include "core/NotificationCenter.h"

#include <limits>

void NotificationCenter::post(const QString &name, const QVariant &object)
{
    Q_EMIT posted(name, object);
}

std::optional<int> NotificationCenter::tabIndex(const QVariant &object)
{
    switch (object.typeId()) {
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
        return object.toInt();
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    // Read at 64 bits and checked before narrowing: 4294967296 gives nothing, where a plain cast
    // would make it 0.
    case QMetaType::ULongLong: {
        bool ok = false;
        const qlonglong value = object.toLongLong(&ok);
        if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
            return std::nullopt;
        return int(value);
    }
    default:
        return std::nullopt;
    }
}
