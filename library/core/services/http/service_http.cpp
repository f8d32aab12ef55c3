/*
 * Helpers for requests to outside services: they build a request with its time-out and redirect
 * policy, turn a Retry-After header into a wait in milliseconds, make random ids and abort what a
 * network manager still has running. They share no state; the caller supplies the current time and
 * the fallback wait.
 */
#include "core/services/http/service_http.h"

#include <QDateTime>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <optional>

namespace paxlume {

namespace {

constexpr qint64 kMinRetryAfterMs = 1'000;
constexpr qint64 kMaxRetryAfterMs = 24 * 3600 * 1'000;

// IMF-fixdate, the form HTTP/1.1 senders must use ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<qint64> parseHttpDateMs(QString text)
{
    if (!text.endsWith(QLatin1String(" GMT")))
        return std::nullopt;
    text.chop(4);
    const qsizetype timeStart = text.lastIndexOf(QLatin1Char(' '));
    if (timeStart < 0)
        return std::nullopt;
    // The last space splits "Sun, 06 Nov 1994 08:49:37" into date and time. The C locale keeps the
    // English day and month names readable whatever the user's locale is.
    const QDate date
        = QLocale::c().toDate(text.left(timeStart), QStringLiteral("ddd, dd MMM yyyy"));
    const QTime time = QLocale::c().toTime(text.mid(timeStart + 1), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, QTimeZone::utc()).toMSecsSinceEpoch();
}

} // namespace

QNetworkRequest serviceRequest(const QUrl &url, std::chrono::milliseconds timeout)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(int(timeout.count()));
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return request;
}

qint64 retryAfterMs(const QNetworkReply &reply, qint64 nowMs, qint64 fallbackMs)
{
    const QString header = QString::fromLatin1(reply.rawHeader("Retry-After")).trimmed();
    std::optional<qint64> waitMs;
    bool isNumber = false;
    const qint64 seconds = header.toLongLong(&isNumber);
    // The bound is tested before multiplying, so a huge number cannot overflow. "120" gives 120000
    // ms; a negative number is no date either and leaves the fallback.
    if (isNumber && seconds >= 0)
        waitMs = seconds > kMaxRetryAfterMs / 1000 ? kMaxRetryAfterMs : seconds * 1000;
    else if (const auto atMs = parseHttpDateMs(header))
        waitMs = *atMs - nowMs;
    // The clamp covers each source: "0" or a date already past becomes one second, and a fallback
    // outside the range is pulled in as well.
    return std::clamp(waitMs.value_or(fallbackMs), kMinRetryAfterMs, kMaxRetryAfterMs);
}

QString randomHexId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

void abortReplies(QNetworkAccessManager &network)
{
    // Replies are direct children of their manager, which is how they are found without a list of
    // our own.
    const QList<QNetworkReply *> replies
        = network.findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly);
    for (QNetworkReply *reply : replies)
        reply->abort();
}

} // namespace paxlume
