#pragma once

#include <QNetworkReply>
#include <QString>

// French sentences for the network failures users actually meet; Qt's own texts are
// English and would leak into a French interface.
namespace NetworkErrors {

QString describe(QNetworkReply::NetworkError error, const QString &qtText);

} // namespace NetworkErrors
