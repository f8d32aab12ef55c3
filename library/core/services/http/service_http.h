#pragma once

#include <QNetworkRequest>
#include <QUrl>

#include <chrono>

class QNetworkAccessManager;
class QNetworkReply;

namespace paxlume {

// A request to one of the outside reporting services (crash reports, analytics): it gives up
// after `timeout` without progress, and follows a redirect only to the same scheme, host and port.
QNetworkRequest serviceRequest(const QUrl &url, std::chrono::milliseconds timeout);

// How long the service asked us to wait before the next request, from Retry-After (delta seconds
// or an HTTP date), clamped to between one second and one day; `fallbackMs` when the header is
// absent or unreadable.
qint64 retryAfterMs(const QNetworkReply &reply, qint64 nowMs, qint64 fallbackMs);

// Aborts every request of `network` still in flight. An owner calls it from its destructor, after
// marking itself gone, so that coroutines awaiting those replies finish instead of waiting forever
// (a reply deleted with its manager never reports that it finished).
void abortReplies(QNetworkAccessManager &network);

// A new random 128-bit id as 32 lower-case hexadecimal characters.
QString randomHexId();

} // namespace paxlume
