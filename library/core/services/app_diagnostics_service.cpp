/*
 * Sends diagnostics down two channels: a crash reporter, which gets warnings and errors as reports
 * and milder events as breadcrumbs, and an optional analytics client, which gets the same events
 * with identity properties merged in. create() settles the install id and the client before it
 * builds the service; after that, recordEvent and recordError sanitise the context once and hand
 * it to both channels. Clipboard outcomes also raise counters that a re-armed timer drains into a
 * summary event. The attach operations update identity fields that later events read. The
 * recording coroutines hold a shared pointer to the service while suspended, and dispose() sends
 * the last summary before the _disposed flag stops recording.
 */
#include "core/services/app_diagnostics_service.h"
#include "core/logging.h"

#include "core/async/spawn.h"
#include "core/build_settings.h"
#include "core/services/crypto_utils.h"
#include "core/services/diagnostics/diagnostics_context.h"
#include "core/services/diagnostics/package_mixpanel_client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimeZone>

namespace paxlume {

namespace {

// These names are the stored format: with a changed install id key the next start finds no id,
// creates another and reports a new install.
const QString kInstallIdKey = QStringLiteral("analytics_install_id");
const QString kFirstSeenAtKey = QStringLiteral("analytics_first_seen_at_ms");
const QString kLastDeviceIdKey = QStringLiteral("analytics_last_device_id");

const char *const kEnvironment = "production";
const char *const kBuildMode = "release";
const char *const kPlatform = "linux";

constexpr qint64 kClipboardSummaryIntervalMs = 1'200'000;
constexpr qsizetype kMaxTransportErrorLength = 240;

// Case does not matter, so "Warning" counts as warning. A text that names no level becomes info,
// which makes the event a breadcrumb instead of a report.
CrashLevel crashLevelOf(const QString &level)
{
    return tryEnumFromName<CrashLevel>(level.toLower().toStdString()).value_or(CrashLevel::info);
}

// Relies on CrashLevel being declared in rising order of severity; a level added in the wrong
// place would change what is reported and flushed.
bool isWarningOrAbove(CrashLevel level)
{
    return level >= CrashLevel::warning;
}

// Each entry with a value becomes a crash-report context named by its key: a map as it is,
// anything else as {"value": value}.
void applyContext(CrashScope &scope, const Json &sanitizedContext)
{
    for (const auto &[key, value] : sanitizedContext.items()) {
        if (value.is_null())
            continue;
        // For example {"attempt_count": 3} becomes the context "attempt_count" holding {"value":
        // 3}, while an object value is stored without the wrapper.
        scope.contexts[key] = value.is_object() ? value : Json {{"value", value}};
    }
}

// An absent text stays absent, but a blank one becomes present and empty, so callers still have to
// test the result with isPresent.
std::optional<QString> trimmed(const std::optional<QString> &text)
{
    return text ? std::optional<QString>(text->trimmed()) : std::nullopt;
}

bool isPresent(const std::optional<QString> &text)
{
    return text && !text->isEmpty();
}

// Properties and contexts are built outside the coroutines: GCC 12 rejects string literals in
// braced initialisers inside a coroutine body.
Json property(const char *key, Json value)
{
    Json object = Json::object();
    object[key] = std::move(value);
    return object;
}

EventOptions firstSyncOptions(const ClipboardSyncSuccess &success)
{
    return {.level = QStringLiteral("info"),
        .context = {{QStringLiteral("direction"), success.direction},
            {QStringLiteral("is_manual"), success.isManual},
            {QStringLiteral("is_sensitive"), success.isSensitive},
            {QStringLiteral("text_length"), success.textLength}}};
}

// The warning level makes recordEvent send a crash report and start a flush. The transport error
// is left out when empty and otherwise cut to kMaxTransportErrorLength.
EventOptions failureOptions(const ClipboardSyncFailure &failure)
{
    EventOptions options {.level = QStringLiteral("warning"),
        .context = {{QStringLiteral("failure_reason"), failure.failureReason},
            {QStringLiteral("direction"), QStringLiteral("outgoing")},
            {QStringLiteral("is_manual"), failure.isManual},
            {QStringLiteral("peer_device_id"), failure.peerDeviceId},
            {QStringLiteral("attempt_count"), failure.attemptCount},
            {QStringLiteral("next_attempt_delay_ms"), failure.nextAttemptDelayMs}}};
    if (!failure.transportError.isEmpty()) {
        options.context.insert(QStringLiteral("transport_error"),
            truncateText(failure.transportError, kMaxTransportErrorLength));
    }
    return options;
}

// With 3 sent, 2 received, 1 manual and 1 failed the total is 3 + 2 + 1 = 6; adding the manual one
// would count that success twice.
EventOptions summaryOptions(
    qint64 windowDurationMs, qint64 sent, qint64 received, qint64 manual, qint64 failed)
{
    // Manual successes are already counted in sent or received.
    return {.level = QStringLiteral("info"),
        .context = {{QStringLiteral("window_duration_ms"), windowDurationMs},
            {QStringLiteral("sent_count"), sent}, {QStringLiteral("received_count"), received},
            {QStringLiteral("manual_count"), manual}, {QStringLiteral("failed_count"), failed},
            {QStringLiteral("total_count"), sent + received + failed}}};
}

} // namespace

AppDiagnosticsService::Dependencies AppDiagnosticsService::productionDependencies(
    std::shared_ptr<DiagnosticsPreferences> preferences,
    std::shared_ptr<CrashReporter> crashReporter, Scheduler &scheduler)
{
    Dependencies dependencies;
    dependencies.preferences = std::move(preferences);
    dependencies.crashReporter = std::move(crashReporter);
    dependencies.scheduler = &scheduler;
    dependencies.analyticsToken = build_settings::mixpanelToken();
    // The factory keeps a reference to the scheduler and hands its clock to the client, so the
    // scheduler must still exist whenever the factory runs.
    dependencies.createAnalyticsClient = [&scheduler](const QString &token) {
        MixpanelOptions options;
        options.token = token;
        return std::make_unique<PackageMixpanelClient>(std::move(options), scheduler.clock());
    };
    dependencies.readAppVersion = [] { return QCoreApplication::applicationVersion(); };
    return dependencies;
}

// Needs preferences, crash reporter and scheduler to be set, which is checked by assertion only.
// The service is built last, because recordEvent calls shared_from_this() and that works only once
// make_shared has finished.
QCoro::Task<std::shared_ptr<AppDiagnosticsService>> AppDiagnosticsService::create(
    Dependencies dependencies)
{
    Q_ASSERT(dependencies.preferences && dependencies.crashReporter && dependencies.scheduler);
    auto &preferences = *dependencies.preferences;
    const qint64 nowMs = dependencies.scheduler->clock().nowMs();

    QString installId = preferences.getString(kInstallIdKey).value_or(QString()).trimmed();
    // A stored id of nothing but spaces counts as missing. The flag is kept because the install
    // event can be recorded only after the service exists.
    const bool isNewInstall = installId.isEmpty();
    if (isNewInstall)
        installId = CryptoUtils::eventId();
    // Read independently of the install id: if only the id was lost, the earlier first-seen time
    // is kept although a new id is created.
    const qint64 firstSeenAtMs = preferences.getInt(kFirstSeenAtKey).value_or(nowMs);
    co_await preferences.setString(kInstallIdKey, installId);
    co_await preferences.setInt(kFirstSeenAtKey, firstSeenAtMs);

    QString appVersion;
    // The version is only descriptive, so a failure to read it must not stop start-up; it ends in
    // the same "unknown" as an empty text.
    try {
        if (dependencies.readAppVersion)
            appVersion = dependencies.readAppVersion().trimmed();
    } catch (...) {
        appVersion.clear();
    }
    if (appVersion.isEmpty())
        appVersion = QStringLiteral("unknown");

    // Stays null when the token is blank or there is no factory; the methods that use analytics
    // test this pointer first.
    std::unique_ptr<MixpanelClient> analytics;
    const QString token = dependencies.analyticsToken.trimmed();
    if (!token.isEmpty() && dependencies.createAnalyticsClient)
        analytics = dependencies.createAnalyticsClient(token);

    auto service = std::make_shared<AppDiagnosticsService>(PassKey {}, std::move(dependencies),
        installId, firstSeenAtMs, appVersion, std::move(analytics));
    co_await service->_registerBaseSuperProperties();
    if (isNewInstall) {
        EventOptions options; // named: see diagnostics_recorder.h
        co_await service->recordEvent(QStringLiteral("app_install_created"),
            QStringLiteral("Created an install id for this app install."), std::move(options));
    }
    co_return service;
}

// The session id is new for each service object, whereas the device id is restored from the last
// run, so events recorded before attachDeviceIdentity can already carry it.
AppDiagnosticsService::AppDiagnosticsService(PassKey, Dependencies dependencies, QString installId,
    qint64 firstSeenAtMs, QString appVersion, std::unique_ptr<MixpanelClient> analytics)
    : _preferences(std::move(dependencies.preferences))
    , _crashReporter(std::move(dependencies.crashReporter))
    , _scheduler(*dependencies.scheduler)
    , _analytics(std::move(analytics))
    , _installId(std::move(installId))
    , _firstSeenAtMs(firstSeenAtMs)
    , _sessionId(CryptoUtils::eventId())
    , _appVersion(std::move(appVersion))
{
    const QString lastDeviceId
        = _preferences->getString(kLastDeviceIdKey).value_or(QString()).trimmed();
    if (!lastDeviceId.isEmpty())
        _deviceId = lastDeviceId;
}

AppDiagnosticsService::~AppDiagnosticsService() = default;

qint64 AppDiagnosticsService::_nowMs() const
{
    return _scheduler.clock().nowMs();
}

Json AppDiagnosticsService::_commonProperties() const
{
    Json properties {{"environment", kEnvironment}, {"build_mode", kBuildMode},
        {"app_version", toStdString(_appVersion)}, {"platform", kPlatform},
        {"session_id", toStdString(_sessionId)}};
    return properties;
}

// Does not hold the service itself: create() and attachBackendIdentity keep it alive across these
// awaits, and a new caller must do the same. Ids that are absent or empty are left out rather than
// sent blank.
QCoro::Task<void> AppDiagnosticsService::_registerBaseSuperProperties()
{
    if (!_analytics)
        co_return;
    Json once = Json::object();
    once["install_id"] = toStdString(_installId);
    once["first_seen_at_ms"] = _firstSeenAtMs;
    // In Mixpanel a "once" registration does not overwrite a value already registered, which suits
    // facts fixed for the life of the install.
    co_await _analytics->registerSuperPropertiesOnce(std::move(once));
    Json base = _commonProperties();
    if (isPresent(_deviceId))
        base["device_id"] = toStdString(*_deviceId);
    if (isPresent(_accountUserId))
        base["user_id"] = toStdString(*_accountUserId);
    co_await _analytics->registerSuperProperties(std::move(base));
}

// A level of warning or above is awaited as a crash report; a lower one only leaves a breadcrumb.
// A std::exception from the crash reporter is logged, so the analytics event still goes out.
QCoro::Task<void> AppDiagnosticsService::recordEvent(
    QString kind, QString message, EventOptions options)
{
    if (_disposed)
        co_return;
    // Keeps the service alive until the coroutine ends, even if the caller drops its last
    // reference during an await.
    const auto self = shared_from_this();
    const CrashLevel level = crashLevelOf(options.level);
    const Json context = sanitizeDiagnosticsContext(options.context);
    try {
        if (isWarningOrAbove(level)) {
            CrashScope scope;
            scope.tags.insert(QStringLiteral("kind"), kind);
            applyContext(scope, context);
            co_await _crashReporter->captureMessage(message, level, std::move(scope));
        } else {
            // The category is the kind with a prefix, as in
            // "diagnostics.clipboard_sync_first_in_session", and the time comes from the
            // scheduler's clock rather than the system's.
            _crashReporter->addBreadcrumb(
                CrashBreadcrumb {message, QStringLiteral("diagnostics.") + kind, context,
                    QDateTime::fromMSecsSinceEpoch(_nowMs(), Qt::UTC), level});
        }
    } catch (const std::exception &error) {
        qCDebug(lcDiagnostics) << "Crash report of a diagnostics event failed:" << error.what();
    }
    _trackMixpanelEvent(kind, message, options.level, context);
    // Started without waiting, so the caller is not held up by the upload. The flag is tested
    // again because dispose() may have finished while the crash report was awaited.
    if (isWarningOrAbove(level) && !_disposed)
        spawn(flushPending(), QStringLiteral("diagnostics flush"));
}

QCoro::Task<void> AppDiagnosticsService::recordError(
    std::exception_ptr error, QString kind, QString message, ErrorOptions options)
{
    if (_disposed)
        co_return;
    const auto self = shared_from_this();
    const ErrorDescription description = describeError(error);
    Json context = sanitizeDiagnosticsContext(options.context);

    CrashScope scope;
    scope.level = crashLevelOf(options.level);
    scope.tags.insert(QStringLiteral("kind"), kind);
    scope.tags.insert(QStringLiteral("handled"), QStringLiteral("true"));
    scope.tags.insert(QStringLiteral("is_fatal"), QStringLiteral("false"));
    applyContext(scope, context);
    // A stack trace supplied by the caller takes precedence over the one describeError found.
    CrashException exception {description.typeName, description.message,
        options.stackTrace.value_or(description.stackTrace)};
    try {
        co_await _crashReporter->captureException(std::move(exception), std::move(scope));
    } catch (const std::exception &failure) {
        qCDebug(lcDiagnostics) << "Crash report of a diagnostics error failed:" << failure.what();
    }

    // Added after the context was copied into the crash scope, so these three go to analytics
    // only; the crash report has the first two as tags and the type in its exception. They replace
    // context entries of the same names.
    context["handled"] = true;
    context["is_fatal"] = false;
    context["error_type"] = toStdString(description.typeName);
    _trackMixpanelEvent(kind, message, options.level, context);
}

// Properties are written in layers and a later layer wins: event fields, common properties,
// identity, then the caller's context. A context entry named "device_id" would therefore replace
// this device's id, while "peer_device_id" sits beside it.
void AppDiagnosticsService::_trackMixpanelEvent(
    const QString &kind, const QString &message, const QString &level, const Json &context)
{
    if (_disposed || !_analytics)
        return;
    Json properties = Json::object();
    properties["event_id"] = toStdString(CryptoUtils::eventId());
    // Only analytics gets the shortened message; the crash reporter was given the full text.
    properties["message"] = toStdString(truncateText(message, kMaxDiagnosticsTextLength));
    properties["level"] = toStdString(level);
    const Json common = _commonProperties();
    for (const auto &[key, value] : common.items())
        properties[key] = value;
    properties["install_id"] = toStdString(_installId);
    if (isPresent(_deviceId))
        properties["device_id"] = toStdString(*_deviceId);
    if (isPresent(_accountUserId))
        properties["user_id"] = toStdString(*_accountUserId);
    for (const auto &[key, value] : context.items())
        properties[key] = value;
    spawn(_analytics->track(kind, std::move(properties)), QStringLiteral("analytics event"));
}

// The first outcome opens the window and arms the timer. Later calls change neither, since the
// start is already set and a pending timer is left alone.
void AppDiagnosticsService::_countClipboardOutcome()
{
    if (!_clipboardWindowStartMs)
        _clipboardWindowStartMs = _nowMs();
    _startSummaryTimer();
}

QCoro::Task<void> AppDiagnosticsService::recordClipboardSyncSuccess(ClipboardSyncSuccess success)
{
    if (_disposed)
        co_return;
    const auto self = shared_from_this();
    // Any direction other than "incoming" is counted as sent.
    if (success.direction == QLatin1String("incoming"))
        ++_clipboardReceivedCount;
    else
        ++_clipboardSentCount;
    if (success.isManual)
        ++_clipboardManualCount;
    _countClipboardOutcome();
    if (_firstClipboardSyncRecorded)
        co_return;
    // Set before the await, so a second success arriving while the first is being recorded does
    // not send the event again.
    _firstClipboardSyncRecorded = true;
    co_await recordEvent(QStringLiteral("clipboard_sync_first_in_session"),
        QStringLiteral("First clipboard sync recorded in this session."),
        firstSyncOptions(success));
}

QCoro::Task<void> AppDiagnosticsService::recordClipboardSyncFailed(ClipboardSyncFailure failure)
{
    if (_disposed)
        co_return;
    const auto self = shared_from_this();
    ++_clipboardFailedCount;
    _countClipboardOutcome();
    co_await recordEvent(QStringLiteral("clipboard_sync_failed"),
        QStringLiteral("Clipboard sync failed."), failureOptions(failure));
    // Awaited here because recordEvent only starts its flush; the caller resumes after this one
    // has ended.
    co_await flushPending();
}

void AppDiagnosticsService::_startSummaryTimer()
{
    if (_summaryTimer.isPending())
        return;
    // One-shot timers, re-armed as each fires: a period of 20 minutes from the first outcome.
    _summaryTimer = _scheduler.schedule(kClipboardSummaryIntervalMs, [weak = weak_from_this()] {
        // The callback holds only a weak pointer, so a waiting timer does not keep the service
        // alive.
        const auto self = weak.lock();
        if (!self || self->_disposed)
            return;
        // Re-armed before the summary is sent, and also when the window turns out empty, so
        // neither slow sending nor a quiet period stops the cycle.
        self->_startSummaryTimer();
        spawn(self->_emitClipboardSessionSummary(), QStringLiteral("clipboard sync summary"));
    });
}

// An empty window sends nothing and keeps its start. After a summary at minute 20, a quiet minute
// 40 and an outcome at minute 45, the summary at minute 60 reports a window of 40 minutes, 2400000
// ms.
QCoro::Task<void> AppDiagnosticsService::_emitClipboardSessionSummary()
{
    const qint64 totalCount = _clipboardSentCount + _clipboardReceivedCount + _clipboardFailedCount;
    if (totalCount <= 0)
        co_return;
    const auto self = shared_from_this();
    const qint64 nowMs = _nowMs();
    const qint64 windowStartMs = _clipboardWindowStartMs.value_or(nowMs);
    const EventOptions options = summaryOptions(nowMs - windowStartMs, _clipboardSentCount,
        _clipboardReceivedCount, _clipboardManualCount, _clipboardFailedCount);
    // Start and counters are reset before the first await. Outcomes that arrive during sending
    // then belong to the next window; a reset afterwards would wipe them out.
    _clipboardWindowStartMs = nowMs;
    _clipboardSentCount = _clipboardReceivedCount = _clipboardManualCount = _clipboardFailedCount
        = 0;
    co_await recordEvent(QStringLiteral("clipboard_sync_session_summary"),
        QStringLiteral("Clipboard sync summary for the current session window."), options);
    co_await flushPending();
}

QCoro::Task<void> AppDiagnosticsService::attachDeviceIdentity(QString deviceId)
{
    const auto self = shared_from_this();
    deviceId = deviceId.trimmed();
    if (deviceId.isEmpty() || deviceId == _deviceId)
        co_return;
    // Set before the awaits, so events recorded meanwhile carry the new id and a repeated call
    // with the same id returns early. The stored copy is what the constructor reads in the next
    // run.
    _deviceId = deviceId;
    co_await _preferences->setString(kLastDeviceIdKey, deviceId);
    _crashReporter->setTag(QStringLiteral("device_id"), deviceId);
    if (_analytics)
        co_await _analytics->registerSuperProperties(property("device_id", toStdString(deviceId)));
}

// The user id decides whether someone is signed in: an e-mail without an id is handled as signed
// out. If only the e-mail changed, identify is skipped and just the profile's e-mail is set.
QCoro::Task<void> AppDiagnosticsService::attachBackendIdentity(
    std::optional<QString> email, std::optional<QString> userId)
{
    const auto self = shared_from_this();
    email = trimmed(email);
    userId = trimmed(userId);
    if (email == _accountEmail && userId == _accountUserId)
        co_return;
    const bool userIdChanged = userId != _accountUserId;
    _accountEmail = email;
    _accountUserId = userId;

    if (isPresent(userId))
        _crashReporter->setUser(CrashUser {*userId, email.value_or(QString())});
    else
        _crashReporter->setUser(std::nullopt);

    if (!_analytics)
        co_return;
    if (isPresent(userId)) {
        if (userIdChanged) {
            co_await _analytics->identify(*userId);
            co_await _analytics->registerSuperProperties(property("user_id", toStdString(*userId)));
        }
        if (isPresent(email))
            co_await _analytics->getPeople().set(QStringLiteral("$email"), toStdString(*email));
    } else {
        co_await _analytics->reset();
        // Mixpanel's reset clears the registered super properties, so the base set has to be
        // registered again. The account fields were updated above, so the former user id is not
        // put back.
        co_await _registerBaseSuperProperties();
    }
}

// A std::exception is logged and goes no further, so a failed upload does not fail the callers
// that await this.
QCoro::Task<void> AppDiagnosticsService::flushPending()
{
    if (_disposed || !_analytics)
        co_return;
    const auto self = shared_from_this();
    try {
        co_await _analytics->flush();
    } catch (const std::exception &error) {
        qCDebug(lcDiagnostics) << "Analytics flush failed:" << error.what();
    }
}

QCoro::Task<void> AppDiagnosticsService::dispose()
{
    const auto self = shared_from_this();
    // A second call waits for the disposal already under way instead of sending another summary,
    // and returns once that one has finished.
    if (_disposal.isValid()) {
        const auto running = _disposal;
        co_await running;
        co_return;
    }
    Completer<void> finished;
    _disposal = finished.future();
    _summaryTimer.cancel();
    co_await _emitClipboardSessionSummary();
    // Still needed after the summary, which returns without flushing when no outcome was counted;
    // other events may be waiting.
    co_await flushPending();
    // Set only now because recordEvent and flushPending return at once when it is true; setting it
    // earlier would drop the last summary.
    _disposed = true;
    finished.complete();
}

} // namespace paxlume
