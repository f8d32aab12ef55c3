#pragma once

// The parameters of a link such as a sign-in callback ("paxlume://auth-callback?code=...#..."):
// its query, then its fragment read as a query string over it.

#include <QHash>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <optional>

namespace paxlume {

// application/x-www-form-urlencoded: "+" is a space, then %XX escapes of UTF-8 bytes. None for a
// broken escape or bytes that are not UTF-8.
std::optional<QString> decodeQueryComponent(QStringView encoded);

// "key=value&key=value", each part decoded; later names replace earlier ones. None when any part
// cannot be decoded.
std::optional<QHash<QString, QString>> parseQueryString(const QString &query);

// The query's parameters, then those of the trimmed fragment added over them (a fragment value
// replaces a query value of the same name). A query or fragment that cannot be decoded adds
// nothing.
QHash<QString, QString> linkParameters(const QUrl &link);

} // namespace paxlume
