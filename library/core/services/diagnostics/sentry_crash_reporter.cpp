/*
 * Builds crash reports as JSON events and posts each in its own envelope, without storing or
 * repeating any. The capture methods merge the reporter's tags, user and breadcrumbs with the
 * scope of the call in _newEvent(); _send() then drops the event or spawns _post(). _post() counts
 * requests in _inFlight, which flush() waits on, and passes the answer's limits to
 * _applyRateLimits(), whose _blockedUntilMs makes _send() drop later events. After
 * reportToolkitErrors(), critical Qt messages and failures of spawned tasks take the same path
 * through file-level state that belongs to the main thread.
 */
#include "core/services/diagnostics/sentry_crash_reporter.h"
#include "core/logging.h"

#include "core/async/spawn.h"
#include "core/build_settings.h"
#include "core/services/http/service_http.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSysInfo>

#include <QCoroNetworkReply>
#include <QCoroSignal>

#include <algorithm>
#include <cmath>
#include <memory>

namespace paxlume {

namespace {

// The ingest endpoint drops envelopes beyond its own limits anyway; more than this in flight
// means the service is slow or unreachable, and holding more would only grow memory.
constexpr int kMaxInFlight = 30;
constexpr std::size_t kMaxBreadcrumbs = 100;
// Without a Retry-After, wait as long as the service's documented default.
constexpr qint64 kSentryDefaultRetryAfterMs = 60'000;
// A broken component can print the same critical message in a loop; a few reports tell enough.
constexpr int kMaxToolkitReports = 10;

const char *const kSdkName = "paxlume.qt";

// Milliseconds since the epoch, so 0 gives "1970-01-01T00:00:00.000Z".
QString isoUtc(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

QString isoUtc(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// Data that is not a JSON object is replaced by an empty one, so the "data" field has the same
// shape in every breadcrumb.
Json breadcrumbJson(const CrashBreadcrumb &breadcrumb)
{
    return Json {{"timestamp", toStdString(isoUtc(breadcrumb.timestamp))}, {"type", "default"},
        {"category", toStdString(breadcrumb.category)},
        {"message", toStdString(breadcrumb.message)},
        {"level", std::string(enumName(breadcrumb.level))},
        {"data", breadcrumb.data.is_object() ? breadcrumb.data : Json::object()}};
}

// Sentry lists frames from the outermost call to the innermost.
Json stackTraceJson(const StackTrace &trace)
{
    Json frames = Json::array();
    const auto resolved = trace.frames();
    for (auto it = resolved.crbegin(); it != resolved.crend(); ++it) {
        // The address is written in hexadecimal, 255 as "0xff". It is present in every frame,
        // while the names are left out when they could not be resolved.
        Json frame {{"instruction_addr", "0x" + QString::number(it->address, 16).toStdString()}};
        if (!it->function.isEmpty())
            frame["function"] = toStdString(it->function);
        if (!it->module.isEmpty())
            frame["package"] = toStdString(it->module);
        frames.push_back(std::move(frame));
    }
    return Json {{"frames", std::move(frames)}};
}

// Forwarding of failures that would otherwise only be logged. The message handler may run on any
// thread; the report is made on the main thread, where the reporter lives.
QtMessageHandler previousMessageHandler = nullptr;
SentryCrashReporter *toolkitReporter = nullptr; // touched on the main thread only
// Counts for the whole process and is not reset when another reporter takes over; Qt messages and
// failed tasks share the one allowance.
int toolkitReportsSent = 0;

// Called on the main thread only.
void reportToolkitError(std::function<QCoro::Task<void>(SentryCrashReporter &)> capture)
{
    if (!toolkitReporter || toolkitReportsSent >= kMaxToolkitReports)
        return;
    // Raised before the capture starts, so a capture that causes further reports uses up the
    // allowance instead of going on without end.
    ++toolkitReportsSent;
    spawn(capture(*toolkitReporter), QStringLiteral("toolkit error report"));
}

// The earlier handler runs first, so a message is still printed when it is not forwarded. Fatal
// messages are left out: Qt ends the process after them, and a queued call would not get its turn.
void forwardToolkitMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (previousMessageHandler)
        previousMessageHandler(type, context, text);
    if (type != QtCriticalMsg || !QCoreApplication::instance())
        return;
    // Copied into a QString here because the context's pointer need not outlive this call, while
    // the queued lambda runs later.
    const QString category = QString::fromUtf8(context.category ? context.category : "default");
    // The queued call runs in the application object's thread, which is what lets
    // reportToolkitError() use its state without a lock.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [category, text] {
            reportToolkitError([category, text](SentryCrashReporter &reporter) {
                CrashScope scope;
                scope.tags.insert(QStringLiteral("qt_category"), category);
                return reporter.captureMessage(text, CrashLevel::error, std::move(scope));
            });
        },
        Qt::QueuedConnection);
}

// Calls reportToolkitError() directly rather than through the event queue, so it has to run on the
// main thread. It logs at debug level, which forwardToolkitMessage() does not forward; a critical
// message here would report the same failure twice.
void reportSpawnFailure(const QString &label, std::exception_ptr failure)
{
    qCDebug(lcCrashReports).noquote()
        << QStringLiteral("Paxlume %1 failed: %2").arg(label, describeFailure(failure));
    const ErrorDescription description = describeError(failure);
    reportToolkitError([label, description](SentryCrashReporter &reporter) {
        CrashScope scope;
        scope.tags.insert(QStringLiteral("task"), label);
        return reporter.captureException(
            CrashException {description.typeName, description.message, description.stackTrace},
            std::move(scope));
    });
}

} // namespace

// Splits the DSN into its keys, the project id and the envelope endpoint. With the path
// "/base/42/", the trailing slash goes, the last slash is at 5, the project id is "42" and the
// endpoint path becomes "/base/api/42/envelope/". A missing public key or a project id with
// anything but digits gives nullopt.
std::optional<SentryDsn> SentryDsn::parse(const QString &dsn)
{
    const QUrl url(dsn.trimmed(), QUrl::StrictMode);
    if (!url.isValid()
        || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
        || url.userName().isEmpty() || url.host().isEmpty() || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const qsizetype lastSlash = path.lastIndexOf(QLatin1Char('/'));
    if (lastSlash < 0)
        return std::nullopt;
    const QString projectId = path.mid(lastSlash + 1);
    if (projectId.isEmpty()
        || !std::all_of(projectId.cbegin(), projectId.cend(), [](QChar c) { return c.isDigit(); }))
        return std::nullopt;

    SentryDsn parsed;
    parsed.publicKey = url.userName();
    parsed.secretKey = url.password();
    parsed.projectId = projectId;
    QUrl endpoint;
    endpoint.setScheme(url.scheme());
    endpoint.setHost(url.host());
    // port() is -1 when the DSN names none, and setting -1 leaves the scheme's default port in
    // force.
    endpoint.setPort(url.port());
    endpoint.setPath(
        path.left(lastSlash) + QStringLiteral("/api/") + projectId + QStringLiteral("/envelope/"));
    parsed.envelopeUrl = endpoint;
    return parsed;
}

SentryOptions SentryOptions::fromBuildSettings()
{
    SentryOptions options;
    options.dsn = build_settings::sentryDsn().trimmed();
    options.clientVersion = build_settings::appVersion();
    options.release = QStringLiteral("paxlume@") + options.clientVersion;
    return options;
}

// Members are initialised in the order of their declaration, so _options has to be declared before
// _dsn, which is parsed from it.
SentryCrashReporter::SentryCrashReporter(SentryOptions options, const Clock &clock, QObject *parent)
    : QObject(parent)
    , _options(std::move(options))
    , _dsn(SentryDsn::parse(_options.dsn))
    , _clock(clock)
    , _network(new QNetworkAccessManager(this))
{
    // A blank DSN switches reporting off without a word; only one that is present but cannot be
    // parsed is worth a warning.
    if (!_options.dsn.trimmed().isEmpty() && !_dsn)
        qCWarning(lcCrashReports) << "The crash-report DSN of this build is not usable; crash "
                                     "reporting is off.";
}

SentryCrashReporter::~SentryCrashReporter()
{
    // Has to come before the abort: _post() coroutines resumed by it then see a dead token and do
    // not touch the counter or emit idle().
    _aliveGuard.markDisposed();
    abortReplies(*_network);
    // Only the registered reporter clears the registration, so destroying an earlier one does not
    // disconnect its successor. The message handler stays installed and finds no reporter from
    // then on.
    if (toolkitReporter == this) {
        toolkitReporter = nullptr;
        setSpawnFailureReporter({});
    }
}

// May be called again, also on another reporter, which then takes over. The handler is installed
// only once: a second installation would return forwardToolkitMessage itself as the previous
// handler, and it would call itself forever.
void SentryCrashReporter::reportToolkitErrors()
{
    toolkitReporter = this;
    if (!previousMessageHandler)
        previousMessageHandler = qInstallMessageHandler(forwardToolkitMessage);
    setSpawnFailureReporter(reportSpawnFailure);
}

QCoro::Task<void> SentryCrashReporter::captureMessage(
    QString message, CrashLevel level, CrashScope scope)
{
    if (!isEnabled())
        co_return;
    Json event = _newEvent(level, scope);
    event["message"] = Json {{"formatted", toStdString(message)}};
    _send(event);
}

QCoro::Task<void> SentryCrashReporter::captureException(CrashException exception, CrashScope scope)
{
    if (!isEnabled())
        co_return;
    Json value {{"type", toStdString(exception.typeName)},
        {"value", toStdString(exception.message)},
        {"mechanism", Json {{"type", "generic"}, {"handled", true}}}};
    if (!exception.stackTrace.isEmpty())
        value["stacktrace"] = stackTraceJson(exception.stackTrace);
    // The level of the scope wins, and without one an exception is reported as an error.
    Json event = _newEvent(scope.level.value_or(CrashLevel::error), scope);
    event["exception"] = Json {{"values", Json::array({std::move(value)})}};
    _send(event);
}

void SentryCrashReporter::addBreadcrumb(CrashBreadcrumb breadcrumb)
{
    // The newest is added before the oldest is removed, so the 101st breadcrumb pushes out the
    // first.
    _breadcrumbs.push_back(std::move(breadcrumb));
    while (_breadcrumbs.size() > kMaxBreadcrumbs)
        _breadcrumbs.pop_front();
}

void SentryCrashReporter::setTag(QString key, QString value)
{
    _tags.insert(std::move(key), std::move(value));
}

void SentryCrashReporter::setUser(std::optional<CrashUser> user)
{
    // An empty optional clears the user, and later events then have no "user" field.
    _user = std::move(user);
}

QCoro::Task<void> SentryCrashReporter::flush()
{
    // The count is checked first because idle() is emitted only when a request ends; waiting with
    // none in flight could last forever. Reports started during the wait prolong it, since the
    // signal needs the count to reach zero.
    if (_inFlight > 0)
        co_await qCoro(this, &SentryCrashReporter::idle);
}

// Takes a snapshot of the reporter's state, so tags, user or breadcrumbs changed later do not
// affect an event already built. Tags of the scope are written after the reporter's own and
// replace those with the same key.
Json SentryCrashReporter::_newEvent(CrashLevel level, const CrashScope &scope) const
{
    Json tags = Json::object();
    for (auto it = _tags.cbegin(); it != _tags.cend(); ++it)
        tags[toStdString(it.key())] = toStdString(it.value());
    for (auto it = scope.tags.cbegin(); it != scope.tags.cend(); ++it)
        tags[toStdString(it.key())] = toStdString(it.value());

    Json contexts {
        {"os",
            Json {{"name", "Linux"}, {"kernel_version", toStdString(QSysInfo::kernelVersion())},
                {"distribution_name", toStdString(QSysInfo::productType())},
                {"distribution_version", toStdString(QSysInfo::productVersion())}}},
        {"device", Json {{"arch", toStdString(QSysInfo::currentCpuArchitecture())}}}};
    // A context replaces a built-in one of the same name as a whole: a scope with its own "os"
    // loses the kernel and distribution fields unless it supplies them.
    if (scope.contexts.is_object()) {
        for (const auto &[name, value] : scope.contexts.items())
            contexts[name] = value;
    }

    Json breadcrumbs = Json::array();
    for (const auto &breadcrumb : _breadcrumbs)
        breadcrumbs.push_back(breadcrumbJson(breadcrumb));

    Json event {{"event_id", toStdString(randomHexId())},
        {"timestamp", toStdString(isoUtc(_clock.nowMs()))}, {"platform", "native"},
        {"level", std::string(enumName(level))}, {"logger", "paxlume"},
        {"environment", toStdString(_options.environment)}, {"tags", std::move(tags)},
        {"contexts", std::move(contexts)},
        {"breadcrumbs", Json {{"values", std::move(breadcrumbs)}}},
        {"sdk", Json {{"name", kSdkName}, {"version", toStdString(_options.clientVersion)}}}};
    if (!_options.release.isEmpty())
        event["release"] = toStdString(_options.release);
    if (_user) {
        Json user = Json::object();
        if (!_user->id.isEmpty())
            user["id"] = toStdString(_user->id);
        if (!_user->email.isEmpty())
            user["email"] = toStdString(_user->email);
        event["user"] = std::move(user);
    }
    return event;
}

// A report that meets either limit is dropped at once rather than queued, so a burst cannot pile
// up and go out later.
void SentryCrashReporter::_send(const Json &event)
{
    if (_clock.nowMs() < _blockedUntilMs) {
        qCDebug(lcCrashReports) << "Crash report dropped: the service asked to wait.";
        return;
    }
    if (_inFlight >= kMaxInFlight) {
        qCDebug(lcCrashReports) << "Crash report dropped: too many reports in flight.";
        return;
    }
    const QByteArray payload = jsonToCompactText(event);
    const Json envelopeHeader {
        {"event_id", event.at("event_id")}, {"sent_at", toStdString(isoUtc(_clock.nowMs()))}};
    // The length is that of the payload in bytes, without the newline that follows it; the
    // receiver uses it to find the end of the item.
    const Json itemHeader {
        {"type", "event"}, {"content_type", "application/json"}, {"length", payload.size()}};
    spawn(_post(jsonToCompactText(envelopeHeader) + '\n' + jsonToCompactText(itemHeader) + '\n'
              + payload + '\n'),
        QStringLiteral("crash report"));
}

QCoro::Task<void> SentryCrashReporter::_post(QByteArray envelope)
{
    // _dsn must hold a value here. The capture methods see to that by returning early when
    // isEnabled() is false.
    QNetworkRequest request = serviceRequest(_dsn->envelopeUrl, _options.requestTimeout);
    request.setHeader(
        QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-sentry-envelope"));
    QString auth = QStringLiteral("Sentry sentry_version=7, sentry_client=%1/%2, sentry_key=%3")
                       .arg(QLatin1String(kSdkName), _options.clientVersion, _dsn->publicKey);
    if (!_dsn->secretKey.isEmpty())
        auth += QStringLiteral(", sentry_secret=") + _dsn->secretKey;
    request.setRawHeader("X-Sentry-Auth", auth.toUtf8());

    const AliveGuard::Token alive = _aliveGuard.token();
    // Raised before the first suspension, so reports captured while this one waits are counted
    // against kMaxInFlight.
    ++_inFlight;
    QPointer<QNetworkReply> reply = _network->post(request, envelope);
    co_await reply.get();
    if (!alive)
        co_return;
    // Lowered even when the reply has vanished, because otherwise the count would never return to
    // zero and flush() would not finish.
    --_inFlight;
    if (reply) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Limits are read from every answer, not just from a 429, as the service can announce them
        // along with an accepted report.
        _applyRateLimits(*reply, status == 429);
        if (status == 429)
            qCDebug(lcCrashReports) << "Crash report dropped: the service is rate limiting.";
        else if (reply->error() != QNetworkReply::NoError)
            qCDebug(lcCrashReports) << "Crash report dropped:" << reply->error() << status;
        reply->deleteLater();
    }
    if (_inFlight == 0)
        Q_EMIT idle();
}

// Finds the longest wait that concerns error events. "60:error:key, 120:session:key" gives 60,000
// ms, as the second item names neither "error" nor "default"; "60::key" names no category and
// applies as well.
void SentryCrashReporter::_applyRateLimits(const QNetworkReply &reply, bool tooManyRequests)
{
    const qint64 nowMs = _clock.nowMs();
    // "<seconds>:<category;category...>:<scope>[:<reason>], ..."; no category means all of them.
    const QByteArray limits = reply.rawHeader("X-Sentry-Rate-Limits");
    qint64 waitMs = 0;
    bool limited = false;
    for (const QByteArray &item : limits.split(',')) {
        const QList<QByteArray> fields = item.trimmed().split(':');
        // A missing header also ends here: splitting it yields one empty item with a single field.
        if (fields.size() < 2)
            continue;
        bool isNumber = false;
        const double seconds = fields.at(0).toDouble(&isNumber);
        if (!isNumber || !std::isfinite(seconds) || seconds < 0)
            continue;
        const QList<QByteArray> categories = fields.at(1).split(';');
        const bool appliesToEvents = fields.at(1).isEmpty() || categories.contains("error")
            || categories.contains("default");
        if (!appliesToEvents)
            continue;
        limited = true;
        // Capped at one day before the conversion, which also keeps a huge number within the
        // integer's range. Fractions count, so 0.5 gives 500 ms.
        waitMs = std::max(waitMs, qint64(std::min(seconds, 86'400.0) * 1000));
    }
    // Retry-After is consulted only for a 429 whose limits header held nothing that applies to
    // events.
    if (!limited && tooManyRequests) {
        limited = true;
        waitMs = retryAfterMs(reply, nowMs, kSentryDefaultRetryAfterMs);
    }
    // The later deadline wins, so an answer with a short wait cannot cut short a longer one set by
    // another request.
    if (limited)
        _blockedUntilMs = std::max(_blockedUntilMs, nowMs + waitMs);
}

} // namespace paxlume
