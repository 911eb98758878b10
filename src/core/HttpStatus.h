#pragma once

#include <QNetworkReply>

#include <optional>

namespace HttpStatus {

// The status of a reply whose server answered outside 200–299; no value while no status
// has arrived or when it is a success.
inline std::optional<int> refused(const QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || (status.toInt() >= 200 && status.toInt() <= 299))
        return std::nullopt;
    return status.toInt();
}

} // namespace HttpStatus
