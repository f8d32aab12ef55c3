/*
 * Queues analytics events and profile updates in memory and posts them in batches. track() and
 * set() stamp each entry with the token and the identity of that moment and hand it to _enqueue();
 * the timer or flush() starts _runFlush(), which calls _sendFront() until both queues are empty or
 * a batch has to wait. _post() sorts the answer into sent, dropped or retryLater, and _sendFront()
 * removes the batch for the first two. _flushing keeps it to one flush at a time, and coroutines
 * that waited on the network check their alive token before touching members again.
 */
#include "core/services/diagnostics/package_mixpanel_client.h"
#include "core/logging.h"

#include "core/async/spawn.h"
#include "core/services/http/service_http.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QUuid>

#include <QCoroNetworkReply>
#include <QCoroSignal>

namespace paxlume {

namespace {

// Memory stays bounded when the service is unreachable for a long time; the oldest go first.
constexpr std::size_t kMaxQueuedEvents = 500;
constexpr std::size_t kMaxQueuedProfileUpdates = 100;
// The service takes up to 2,000 per request; small batches keep a failed request cheap to repeat.
constexpr std::size_t kBatchSize = 50;
constexpr qint64 kDefaultRetryAfterMs = 60'000;

const char *const kLibraryName = "paxlume-qt";

} // namespace

// The distinct id is read when the update is queued, so a later identify() or reset() does not
// move an update that is still waiting to another profile.
QCoro::Task<void> PackageMixpanelPeople::set(QString property, Json value)
{
    if (!_client._isOn())
        co_return;
    Json update {{"$token", toStdString(_client._options.token)},
        {"$distinct_id", toStdString(_client.distinctId())},
        {"$set", Json {{toStdString(property), std::move(value)}}}};
    _client._enqueue(_client._profileUpdates, std::move(update));
}

PackageMixpanelClient::PackageMixpanelClient(
    MixpanelOptions options, const Clock &clock, QObject *parent)
    : QObject(parent)
    , _options(std::move(options))
    , _clock(clock)
    , _network(new QNetworkAccessManager(this))
    , _anonymousId(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    // Trimmed before _isOn() is first asked, so a token of spaces counts as blank and the timer
    // stays off.
    _options.token = _options.token.trimmed();
    _flushTimer.setInterval(_options.flushInterval);
    connect(&_flushTimer, &QTimer::timeout, this,
        [this] { spawn(_runFlush(), QStringLiteral("analytics flush")); });
    if (_isOn())
        _flushTimer.start();
}

PackageMixpanelClient::~PackageMixpanelClient()
{
    // Marked before the replies are aborted: a coroutine that the abort resumes then finds its
    // token dead and leaves without using members.
    _aliveGuard.markDisposed();
    abortReplies(*_network);
}

QString PackageMixpanelClient::distinctId() const
{
    return _userId.isEmpty() ? _anonymousId : _userId;
}

// Properties are layered: super properties first, the event's own over them, then the token and
// identity fields, which overwrite whatever the caller passed under those names. A caller's "time"
// and "$insert_id" are kept.
QCoro::Task<void> PackageMixpanelClient::track(QString eventName, Json properties)
{
    if (!_isOn())
        co_return;
    Json merged = _superProperties;
    if (properties.is_object()) {
        for (auto &[key, value] : properties.items())
            merged[key] = value;
    }
    merged["token"] = toStdString(_options.token);
    merged["distinct_id"] = toStdString(distinctId());
    merged["$device_id"] = toStdString(_anonymousId);
    if (!_userId.isEmpty())
        merged["$user_id"] = toStdString(_userId);
    if (!merged.contains("time"))
        merged["time"] = _clock.nowMs();
    // The id is fixed when the event is queued, not when it is sent, so a batch that is repeated
    // after a failure carries the same ids and the service can recognise duplicates.
    if (!merged.contains("$insert_id"))
        merged["$insert_id"] = toStdString(randomHexId());
    merged["mp_lib"] = kLibraryName;
    _enqueue(_events, Json {{"event", toStdString(eventName)}, {"properties", std::move(merged)}});
}

QCoro::Task<void> PackageMixpanelClient::flush()
{
    if (!_isOn())
        co_return;
    if (_flushing) {
        // The running flush drains what arrived meanwhile too.
        co_await qCoro(this, &PackageMixpanelClient::flushFinished);
        co_return;
    }
    co_await _runFlush();
}

QCoro::Task<void> PackageMixpanelClient::registerSuperProperties(Json properties)
{
    if (properties.is_object()) {
        for (auto &[key, value] : properties.items())
            _superProperties[key] = value;
    }
    co_return;
}

QCoro::Task<void> PackageMixpanelClient::registerSuperPropertiesOnce(Json properties)
{
    if (properties.is_object()) {
        for (auto &[key, value] : properties.items()) {
            if (!_superProperties.contains(key))
                _superProperties[key] = value;
        }
    }
    co_return;
}

QCoro::Task<void> PackageMixpanelClient::identify(QString distinctId)
{
    // A blank id is ignored and leaves the current identity in place; only reset() clears it.
    distinctId = distinctId.trimmed();
    if (!distinctId.isEmpty())
        _userId = distinctId;
    co_return;
}

QCoro::Task<void> PackageMixpanelClient::reset()
{
    // The queues are left alone: entries already waiting carry the identity they were queued with
    // and still go out under it.
    _userId.clear();
    _anonymousId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    _superProperties = Json::object();
    co_return;
}

std::deque<PackageMixpanelClient::Queued> &PackageMixpanelClient::_queue(QueueKind kind)
{
    return kind == QueueKind::events ? _events : _profileUpdates;
}

// The limit is chosen by the address of the queue, so callers must pass one of the two members,
// not a copy. Both queues draw from one sequence counter, so numbers rise within each queue but
// may have gaps. Adding event 501 removes the oldest and leaves 500.
void PackageMixpanelClient::_enqueue(std::deque<Queued> &queue, Json payload)
{
    const std::size_t limit = &queue == &_events ? kMaxQueuedEvents : kMaxQueuedProfileUpdates;
    queue.push_back(Queued {_nextSequence++, std::move(payload)});
    if (queue.size() > limit) {
        queue.pop_front();
        qCDebug(lcAnalytics) << "Analytics queue full; dropped the oldest entry.";
    }
}

// Events go first, and profile updates are sent only once no event is left. A false from
// _sendFront() ends the whole flush, so a failing event batch also holds back the profile updates
// until the next one.
QCoro::Task<void> PackageMixpanelClient::_runFlush()
{
    if (_flushing || !_isOn())
        co_return;
    const AliveGuard::Token alive = _aliveGuard.token();
    _flushing = true;
    bool keepGoing = true;
    while (keepGoing) {
        if (!_events.empty())
            keepGoing = co_await _sendFront(QueueKind::events);
        else if (!_profileUpdates.empty())
            keepGoing = co_await _sendFront(QueueKind::profileUpdates);
        else
            keepGoing = false;
        // The object may be gone after the wait, so not even _flushing may be reset here.
        if (!alive)
            co_return;
    }
    // Cleared before the signal, so code that the signal resumes can start a new flush at once.
    _flushing = false;
    Q_EMIT flushFinished();
}

QCoro::Task<bool> PackageMixpanelClient::_sendFront(QueueKind kind)
{
    // A wait asked for by an earlier 429 covers both queues, and no request is made until it has
    // passed.
    if (_clock.nowMs() < _blockedUntilMs)
        co_return false;
    auto &queue = _queue(kind);
    Json batch = Json::array();
    quint64 lastSequence = 0;
    for (std::size_t i = 0; i < queue.size() && i < kBatchSize; ++i) {
        batch.push_back(queue[i].payload);
        lastSequence = queue[i].sequence;
    }
    const AliveGuard::Token alive = _aliveGuard.token();
    const QString path
        = kind == QueueKind::events ? QStringLiteral("/track") : QStringLiteral("/engage");
    const BatchOutcome outcome = co_await _post(path, jsonToCompactText(batch));
    if (!alive)
        co_return false;
    if (outcome == BatchOutcome::retryLater)
        co_return false;
    // The queue may have shed its oldest entries while the request ran; remove by sequence.
    auto &current = _queue(kind);
    // Say the batch held sequences 10 to 59 and 10 to 14 were shed meanwhile: the loop removes 15
    // to 59 and stops at 60. Removing 50 entries by count would have lost 60 to 64 unsent.
    while (!current.empty() && current.front().sequence <= lastSequence)
        current.pop_front();
    co_return true;
}

QCoro::Task<PackageMixpanelClient::BatchOutcome> PackageMixpanelClient::_post(
    QString path, QByteArray body)
{
    QUrl url = _options.apiBase;
    // One trailing slash is removed first, so a base path of "/base/" gives "/base/track" and an
    // empty one gives "/track".
    url.setPath(url.path().chopped(url.path().endsWith(QLatin1Char('/')) ? 1 : 0) + path);
    QNetworkRequest request = serviceRequest(url, _options.requestTimeout);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Accept", "text/plain");

    const AliveGuard::Token alive = _aliveGuard.token();
    // The QPointer turns null if the reply is deleted during the wait, which the check below
    // treats like a failed request.
    QPointer<QNetworkReply> reply = _network->post(request, body);
    co_await reply.get();
    if (!alive || !reply)
        co_return BatchOutcome::retryLater;
    reply->deleteLater();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 429) {
        _blockedUntilMs
            = _clock.nowMs() + retryAfterMs(*reply, _clock.nowMs(), kDefaultRetryAfterMs);
        qCDebug(lcAnalytics) << "Analytics batch deferred: the service is rate limiting.";
        co_return BatchOutcome::retryLater;
    }
    // Status 0 means that no HTTP answer arrived, as after a lost connection or a time-out: the
    // attribute is then unset and converts to 0.
    if (status == 0 || status == 408 || status >= 500) {
        qCDebug(lcAnalytics) << "Analytics batch kept for later:" << reply->error() << status;
        co_return BatchOutcome::retryLater;
    }
    // Dropping lets _sendFront() remove the batch, so one that the service keeps rejecting cannot
    // block those behind it.
    if (status < 200 || status >= 300) {
        qCDebug(lcAnalytics) << "Analytics batch dropped: the service answered" << status;
        co_return BatchOutcome::dropped;
    }
    // "1" or {"status": 1} for success, "0" or {"status": 0, "error": ...} for a refused batch.
    const QByteArray answer = reply->readAll().trimmed();
    bool refused = answer == "0";
    if (answer.startsWith('{')) {
        try {
            const Json parsed = parseJsonObjectText(answer);
            // An object without "status" counts as accepted, because the default of 1 differs from
            // 0.
            refused = readJsonField<qint64>(parsed, "status", 1) == 0;
        } catch (const JsonFormatError &) {
            // Not the documented answer; the batch reached the service, so it counts as sent.
        }
    }
    if (refused) {
        qCDebug(lcAnalytics) << "Analytics batch dropped: the service refused it.";
        co_return BatchOutcome::dropped;
    }
    co_return BatchOutcome::sent;
}

} // namespace paxlume
