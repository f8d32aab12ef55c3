/*
 * Connects the application to its hosted backend: account state, device registration, edge
 * functions and remote configuration. create() builds the service in a fixed order, from
 * preferences and client to configuration and account state, and a backend failure leaves a usable
 * signed-out or cached service. Authentication events lead to _refreshCurrentState(), which reads
 * session and profile and publishes through _updateState(). Function calls pass through
 * _invokeFunction(), which throws, and safeInvoke(), which turns exceptions into a response.
 * Coroutines that use members after a suspension hold a shared pointer to the service, so it must
 * be owned by one.
 */
#include "core/services/app_backend_service.h"

#include "core/async/spawn.h"
#include "core/build_settings.h"
#include "core/logging.h"
#include "core/services/account_identity_service.h"
#include "core/services/crypto_utils.h"
#include "core/services/stores/preferences_store.h"
#include "core/services/stores/secret_service_store.h"
#include "core/services/sync_engine_platform.h"

#include <QCoreApplication>

namespace paxlume {

namespace {

std::optional<Json> optionalJsonText(const std::optional<QString> &text)
{
    return text ? std::optional<Json>(toStdString(*text)) : std::nullopt;
}

// Keeps the key in the JSON with an explicit null when the text is absent.
Json textOrNull(const std::optional<QString> &text)
{
    return optionalJsonText(text).value_or(Json(nullptr));
}

// Selects the most recently updated active row of one environment. PostgreSQL puts nulls first in
// descending order, so without `nullsLast` a row that has no update time would win over dated
// ones.
BackendTableQuery remoteConfigQuery(const QString &environmentName)
{
    BackendTableQuery query;
    query.table = QStringLiteral("app_config");
    query.equals = {{QStringLiteral("environment"), Json(toStdString(environmentName))},
        {QStringLiteral("is_active"), Json(true)}};
    query.orderBy = QStringLiteral("updated_at");
    query.descending = true;
    query.nullsLast = true;
    query.limit = 1;
    return query;
}

} // namespace

// ---- Environment -----------------------------------------------------------------------------

bool AppBackendEnvironment::isConfigured() const
{
    // Blank settings count as missing, so a build without backend values runs without a client.
    return !baseUrl.trimmed().isEmpty() && !anonKey.trimmed().isEmpty();
}

// Only the URL and key come from the build. `environmentName` keeps its default; it selects the
// remote configuration row and decides whether a cached one is accepted.
AppBackendEnvironment AppBackendEnvironment::fromBuildSettings()
{
    AppBackendEnvironment environment;
    environment.baseUrl = build_settings::backendUrl();
    environment.anonKey = build_settings::backendAnonKey();
    return environment;
}

// One slot serves the whole process, so services created later share the client. The static
// outlives the application object, which is why a routine registered once resets the client
// earlier.
BackendClientSlot &BackendClientSlot::process()
{
    static BackendClientSlot slot;
    static const bool releasedWithApplication = [] {
        // The client's network manager and timers go while the application still exists.
        qAddPostRoutine([] { slot.client.reset(); });
        return true;
    }();
    Q_UNUSED(releasedWithApplication);
    return slot;
}

// Writes the cache under the key names that RemoteConfigSnapshot::fromJson() reads. The same
// parser handles the server row and the cache, so a renamed or added field must be changed in both
// places to survive a restart.
Json remoteConfigCacheJson(const RemoteConfigSnapshot &snapshot)
{
    const AppUpdateCampaign &campaign = snapshot.updateCampaign;
    Json json = Json::object();
    json["environment"] = toStdString(snapshot.environment);
    json["min_supported_android_version"] = textOrNull(snapshot.minSupportedAndroidVersion);
    json["min_supported_desktop_version"] = textOrNull(snapshot.minSupportedDesktopVersion);
    json["maintenance_message"] = textOrNull(snapshot.maintenanceMessage);
    json["desktop_link_enabled"] = snapshot.desktopLinkEnabled;
    json["desktop_update_feed_url"] = textOrNull(snapshot.desktopUpdateFeedUrl);
    json["android_update_kind"] = campaign.kind == AppUpdateKind::none ? "none" : "full_release";
    json["android_update_target_version"] = textOrNull(campaign.androidUpdateTargetVersion);
    json["android_update_title"] = textOrNull(campaign.androidUpdateTitle);
    json["android_update_message"] = textOrNull(campaign.androidUpdateMessage);
    json["android_update_download_url"] = textOrNull(campaign.androidUpdateDownloadUrl);
    json["android_update_button_label"] = textOrNull(campaign.androidUpdateButtonLabel);
    json["android_update_download_file_name"] = textOrNull(campaign.androidUpdateDownloadFileName);
    json["android_update_is_breaking"] = campaign.androidUpdateIsBreaking;
    return json;
}

// ---- Creation --------------------------------------------------------------------------------

AppBackendService::Dependencies AppBackendService::productionDependencies(
    std::shared_ptr<PreferencesStore> preferences, Scheduler &scheduler)
{
    // The secure store is left unset here, which makes create() connect to the Secret Service when
    // it starts a client.
    Dependencies dependencies;
    dependencies.environment = AppBackendEnvironment::fromBuildSettings();
    dependencies.preferences = std::move(preferences);
    dependencies.scheduler = &scheduler;
    dependencies.readAppVersion = [] { return QCoreApplication::applicationVersion(); };
    dependencies.clientSlot = &BackendClientSlot::process();
    return dependencies;
}

QCoro::Task<std::shared_ptr<AppBackendService>> AppBackendService::create(Dependencies dependencies)
{
    // The preferences (their failure is the only failure of create) and the version.
    std::shared_ptr<PreferencesStore> preferences = dependencies.preferences;
    if (!preferences)
        preferences = std::make_shared<PreferencesStore>(PreferencesStore::load());
    QString appVersion;
    try {
        if (dependencies.readAppVersion)
            appVersion = dependencies.readAppVersion().trimmed();
    } catch (const std::exception &) {
        appVersion.clear();
    }
    // A reader that is missing, throws or returns blank text gives this placeholder, so device
    // registration has a version to send.
    if (appVersion.isEmpty())
        appVersion = QStringLiteral("0.0.0");
    if (!dependencies.scheduler)
        dependencies.scheduler = &SyncEnginePlatform::processScheduler();

    // The backend client, started once per process.
    std::shared_ptr<HostedBackendClient> client;
    if (dependencies.environment.isConfigured()) {
        BackendClientSlot &slot
            = dependencies.clientSlot ? *dependencies.clientSlot : BackendClientSlot::process();
        // A client already in the slot is reused with the options it was started with; this call's
        // URL, key and timeout then have no effect.
        if (!slot.client) {
            try {
                std::shared_ptr<SecureStore> secureStore = dependencies.secureStore;
                if (!secureStore)
                    secureStore = co_await SecretServiceStore::connect();
                HostedBackendClient::Options options;
                options.baseUrl = QUrl(dependencies.environment.baseUrl.trimmed());
                options.anonKey = dependencies.environment.anonKey;
                options.requestTimeout = dependencies.requestTimeout;
                options.secureStore = std::move(secureStore);
                options.preferences = preferences;
                options.scheduler = dependencies.scheduler;
                slot.client = co_await HostedBackendClient::start(std::move(options));
            } catch (...) {
                qCDebug(lcBackend).noquote() << QStringLiteral("Supabase initialization failed: ")
                        + describeFailure(std::current_exception());
            }
        }
        client = slot.client;
    }

    // The service must be in a shared pointer before its coroutines run, because they call
    // shared_from_this(). That is why the loading steps follow here and are not in the
    // constructor.
    auto service = std::make_shared<AppBackendService>(
        PassKey {}, std::move(dependencies), std::move(preferences), appVersion, std::move(client));

    // The remote configuration.
    try {
        co_await service->loadRemoteConfig();
    } catch (...) {
        qCDebug(lcBackend).noquote() << QStringLiteral("Remote config bootstrap failed: ")
                + describeFailure(std::current_exception());
    }

    // The account state.
    if (service->_client) {
        try {
            // Listening starts before the first refresh, so a session change during that refresh
            // is not missed.
            service->_listenToAuthEvents();
            co_await service->_refreshCurrentState();
        } catch (...) {
            qCDebug(lcBackend).noquote() << QStringLiteral("Backend state hydration failed: ")
                    + describeFailure(std::current_exception());
        }
    }
    co_return service;
}

// Starts signed out. The initial state reads the member `_dependencies`, since the parameter of
// the similar name has been moved from.
AppBackendService::AppBackendService(PassKey, Dependencies dependencies,
    std::shared_ptr<PreferencesStore> preferences, QString appVersion,
    std::shared_ptr<HostedBackendClient> client)
    : _dependencies(std::move(dependencies))
    , _preferences(std::move(preferences))
    , _appVersion(std::move(appVersion))
    , _client(std::move(client))
    , _state(BackendAccountState::signedOut(_dependencies.environment.isConfigured()))
{
}

AppBackendService::~AppBackendService() = default;

// Complete settings are not enough: the client may have failed to start, and then the service
// counts as not configured.
bool AppBackendService::isConfigured() const
{
    return _dependencies.environment.isConfigured() && _client;
}

void AppBackendService::_listenToAuthEvents()
{
    // The listener holds a weak pointer, so the subscription does not keep the service alive. The
    // event's content is ignored; each event reads the current session afresh.
    const std::weak_ptr<AppBackendService> weak = weak_from_this();
    _authListener = _client->authEvents().listen([weak](const BackendAuthEvent &) {
        if (const auto service = weak.lock())
            spawn(service->_refreshCurrentState(), QStringLiteral("refreshing the account state"));
    });
}

QCoro::Task<void> AppBackendService::dispose()
{
    // Set before the stream closes, so that a refresh still waiting for an answer can update
    // `_state` but publishes nothing.
    _disposed = true;
    _authListener.cancel();
    _states.close();
    co_return;
}

// ---- Account state ---------------------------------------------------------------------------

void AppBackendService::_updateState(BackendAccountState next)
{
    // The new state is stored before it is published, so a listener that reads the service sees
    // the same state it was handed. Equal states are not published again, which keeps repeated
    // refreshes silent.
    const BackendAccountState previous = std::exchange(_state, next);
    if (previous != next && !_disposed && !_states.isClosed())
        _states.add(std::move(next));
}

// Rebuilds the account state from the session and the profile row. Without a usable session it
// publishes the signed-out state. A failed profile query does not sign the user out.
QCoro::Task<void> AppBackendService::_refreshCurrentState()
{
    if (!_client)
        co_return;
    const auto self = shared_from_this();
    const bool configured = _dependencies.environment.isConfigured();
    // Copied, because the client's session can change while the profile query is suspended.
    const std::optional<BackendSession> session = _client->currentSession();
    if (!session || session->user.id.isEmpty()) {
        _updateState(BackendAccountState::signedOut(configured));
        co_return;
    }
    const BackendUser user = session->user;

    BackendTableQuery query;
    query.table = QStringLiteral("profiles");
    query.equals = {{QStringLiteral("id"), Json(toStdString(user.id))}};
    query.limit = 1;
    std::optional<Json> profile;
    bool queryFailed = false;
    try {
        profile = co_await _client->selectMaybeSingle(std::move(query));
        // A row that is not an object is treated like a missing profile, and the session's address
        // is used.
        if (profile && !profile->is_object())
            profile.reset();
    } catch (const std::exception &error) {
        qCDebug(lcBackend) << "The account profile cannot be read:" << error.what();
        queryFailed = true;
    }
    // A session that ended while the profile was read has published its own state.
    const auto &now = _client->currentSession();
    if (!now || now->user.id != user.id)
        co_return;

    const QString sessionEmail = user.email.trimmed();
    BackendAccountState next;
    next.isConfigured = configured;
    next.isLoggedIn = true;
    next.emailVerified = user.emailConfirmedAt.has_value();
    next.accountUserId = user.id;
    // With the profile unreadable, a user who was already signed in keeps what is known: the
    // session's address if there is one, otherwise the previous address and fingerprint. A
    // different user gets nothing from the old state.
    if (queryFailed && _state.isLoggedIn && _state.accountUserId == user.id) {
        next.accountEmail = sessionEmail.isEmpty() ? _state.accountEmail : sessionEmail;
        next.accountFingerprint = next.accountEmail && !next.accountEmail->isEmpty()
            ? AccountIdentityService::fingerprintForEmail(*next.accountEmail)
            : _state.accountFingerprint;
    } else {
        // The profile's address takes precedence over the session's. If both are missing, the
        // address is empty and the fingerprint stays unset.
        QString email = sessionEmail;
        if (profile) {
            const auto it = profile->find("email");
            if (it != profile->end() && it->is_string())
                email = fromStdString(it->get<std::string>());
        }
        next.accountEmail = email;
        if (!email.isEmpty())
            next.accountFingerprint = AccountIdentityService::fingerprintForEmail(email);
    }
    _updateState(std::move(next));
}

// Reports a missing client or a failed link as false instead of throwing. The account state is not
// updated here.
QCoro::Task<bool> AppBackendService::completeSignInLink(QUrl link)
{
    if (!_client)
        co_return false;
    const auto self = shared_from_this();
    try {
        co_return co_await _client->completeSessionFromLink(std::move(link));
    } catch (const std::exception &error) {
        qCDebug(lcBackend) << "The sign-in link did not complete a session:" << error.what();
        co_return false;
    }
}

// Refreshes until the user is signed in with a verified address, or the rounds run out and the
// result is false. On success it registers the device and starts the welcome e-mail.
QCoro::Task<bool> AppBackendService::finalizeVerifiedEmailSignIn()
{
    const auto self = shared_from_this();
    const auto signedInAndVerified = [this] { return _state.isLoggedIn && _state.emailVerified; };
    for (int round = 0; round < kFinalizeRounds; ++round) {
        co_await _refreshCurrentState();
        if (signedInAndVerified())
            break;
        // Waits between rounds but not after the last: three rounds would mean three refreshes and
        // two delays.
        if (round + 1 < kFinalizeRounds)
            co_await delay(*_dependencies.scheduler, kFinalizeRoundDelayMs);
    }
    if (!signedInAndVerified())
        co_return false;
    // The response is not examined, so a failed registration leaves the sign-in successful.
    co_await registerDevice();
    const QString email = _state.accountEmail.value_or(QString()).trimmed();
    if (!email.isEmpty()) {
        // Runs on its own, so the caller does not wait for the e-mail and its failure cannot
        // change the result.
        spawn(_sendSignupWelcomeEmail(email, _state.accountUserId.value_or(QString())),
            QStringLiteral("sending the welcome e-mail"));
    }
    co_return true;
}

QCoro::Task<void> AppBackendService::_sendSignupWelcomeEmail(QString email, QString userId)
{
    if (!_client || userId.trimmed().isEmpty())
        co_return;
    const auto self = shared_from_this();
    Json body {{"user_id", toStdString(userId.trimmed())}, {"email", toStdString(email.trimmed())},
        {"display_name", toStdString(displayNameFallback(email))}};
    try {
        const QString name = QStringLiteral("send-signup-welcome");
        co_await _client->invokeFunction(name, std::move(body));
    } catch (const std::exception &error) {
        qCDebug(lcBackend) << "The welcome e-mail was not sent:" << error.what();
    }
}

// Uses the part before the first "@": with the sign at index 3, the first three characters. Text
// without the sign is returned whole, and blank text gives the default name.
QString AppBackendService::displayNameFallback(const QString &email)
{
    const QString trimmed = email.trimmed();
    if (trimmed.isEmpty())
        return QString::fromLatin1(kDefaultDisplayName);
    const qsizetype at = trimmed.indexOf(u'@');
    return at < 0 ? trimmed : trimmed.left(at);
}

// Signs out locally even when the backend call fails. The exception is held until the signed-out
// state is published, then rethrown so the caller still learns of it.
QCoro::Task<void> AppBackendService::signOut()
{
    if (!_client) {
        _updateState(BackendAccountState::signedOut(false));
        co_return;
    }
    const auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await _client->signOut();
    } catch (...) {
        failure = std::current_exception();
    }
    // Google sign-in is never initialised on the desktop, so there is nothing more to end.
    _updateState(BackendAccountState::signedOut(_dependencies.environment.isConfigured()));
    if (failure)
        std::rethrow_exception(failure);
}

// ---- Devices and edge functions --------------------------------------------------------------

QCoro::Task<void> AppBackendService::attachLocalDevice(DeviceIdentity identity)
{
    _localDevice = std::move(identity);
    // When nobody is signed in, the identity is only stored; finalizeVerifiedEmailSignIn()
    // registers it later.
    if (_state.isLoggedIn)
        co_await registerDevice();
}

// Looks for the names anywhere in the label, ignoring case: "Android 14" contains "android" and
// gives "mobile_phone", while "Linux" matches none and gives "desktop".
QString AppBackendService::formFactorForPlatform(const QString &platform)
{
    const QString label = platform.toLower();
    for (const char *mobile : {"android", "ios", "iphone"}) {
        if (label.contains(QLatin1String(mobile)))
            return QStringLiteral("mobile_phone");
    }
    return QStringLiteral("desktop");
}

std::optional<QString> AppBackendService::_sessionFingerprint() const
{
    // The conditional yields a temporary optional, and binding it to a const reference keeps it
    // alive until the function returns.
    const auto &session = _client ? _client->currentSession() : std::nullopt;
    if (!session || session->accessToken.isEmpty())
        return std::nullopt;
    // The token is a credential, so only its hash is used to identify the session.
    return CryptoUtils::hashText(session->accessToken);
}

QCoro::Task<ApiResponse<>> AppBackendService::registerDevice()
{
    // Having nothing to register counts as success, so a successful response does not prove that a
    // request was sent.
    if (!_client || !_state.isLoggedIn || !_localDevice)
        co_return ApiResponse<>::success();
    const DeviceIdentity &device = *_localDevice;
    Json body = Json::object();
    body["device_id"] = toStdString(device.deviceId);
    body["device_name"] = toStdString(device.displayName);
    body["platform"] = toStdString(device.platform);
    body["form_factor"] = toStdString(formFactorForPlatform(device.platform));
    body["session_id"] = textOrNull(_sessionFingerprint());
    body["app_version"] = toStdString(_appVersion);
    // The callback holds the service weakly, and after a successful registration it refreshes the
    // account state.
    const std::weak_ptr<AppBackendService> weak = weak_from_this();
    // Named first: GCC 12 destroys a temporary inside a co_await expression twice.
    std::function<void(const Json &)> onData = [weak](const Json &) {
        if (const auto service = weak.lock())
            spawn(service->_refreshCurrentState(), QStringLiteral("refreshing the account state"));
    };
    const QString name = QStringLiteral("register-device");
    co_return co_await safeInvoke(name, std::move(body), std::move(onData));
}

// Calls an edge function and returns failures as a response instead of throwing. The callback runs
// inside the same try block, so an exception from it also becomes a failure.
QCoro::Task<ApiResponse<>> AppBackendService::safeInvoke(
    QString functionName, Json body, std::function<void(const Json &)> onData)
{
    const auto self = shared_from_this();
    try {
        const Json answer = co_await _invokeFunction(std::move(functionName), std::move(body));
        // An answer may wrap its payload in "data". If the member exists it must be an object, so
        // null is a failure as well; if it is absent, the whole answer goes to the callback.
        const auto member = answer.find("data");
        if (member != answer.end() && !member->is_object())
            throw AppError::unknown(QStringLiteral("The edge function's data is not an object."));
        if (onData)
            onData(member != answer.end() ? *member : answer);
        // Success carries no payload; a caller that needs the data must take it in the callback.
        co_return ApiResponse<>::success();
    } catch (const AppError &error) {
        co_return ApiResponse<>::failure(error);
    } catch (const std::exception &error) {
        co_return ApiResponse<>::failure(AppError::unknown(error));
    } catch (...) {
        co_return ApiResponse<>::failure(AppError::fromException(std::current_exception()));
    }
}

// Calls the function and brings its answer to a JSON object. Failures leave as AppError, whether
// they come from the transport, the function's error details or an answer that reports failure
// itself.
QCoro::Task<Json> AppBackendService::_invokeFunction(QString functionName, Json body)
{
    if (!_client) {
        throw AppError(
            QString::fromLatin1(kInternalErrorCode), QString::fromLatin1(kNotConfiguredMessage));
    }
    const auto self = shared_from_this();
    Json raw;
    try {
        raw = co_await _client->invokeFunction(std::move(functionName), std::move(body));
    } catch (const BackendFunctionError &error) {
        // Structured details are preferred because they carry the function's own error. They may
        // arrive as an object or as text holding one; otherwise the general edge function code is
        // used with the exception's message.
        const Json &details = error.details();
        if (details.is_object())
            throw AppError::fromJson(details);
        if (details.is_string()) {
            const QByteArray text = QByteArray::fromStdString(details.get<std::string>()).trimmed();
            if (!text.isEmpty()) {
                std::optional<Json> parsed;
                try {
                    parsed = parseJsonText(text);
                } catch (const JsonFormatError &) {
                }
                if (parsed && parsed->is_object())
                    throw AppError::fromJson(*parsed);
            }
        }
        throw AppError(
            QString::fromLatin1(kEdgeFunctionErrorCode), QString::fromUtf8(error.what()));
    } catch (const AppError &) {
        // Rethrown unchanged, so that the general handler below does not replace its code with the
        // unknown one.
        throw;
    } catch (const std::exception &error) {
        throw AppError::unknown(error);
    }

    // The default for answers without an object, such as null, an array or a blank string. Text is
    // parsed: "[1]" is valid JSON but not an object and also gives {}, while malformed text
    // throws.
    Json data = Json::object();
    if (raw.is_object()) {
        data = std::move(raw);
    } else if (raw.is_string()
        && !QString::fromStdString(raw.get<std::string>()).trimmed().isEmpty()) {
        Json parsed;
        try {
            parsed = parseJsonText(QByteArray::fromStdString(raw.get<std::string>()));
        } catch (const JsonFormatError &error) {
            throw AppError::unknown(error);
        }
        if (parsed.is_object())
            data = std::move(parsed);
    }
    // A call can succeed while its answer reports failure. Both signs are needed: a boolean false
    // in "success" and an "error" member. An answer with only {"success": false} is returned as
    // data.
    const auto success = data.find("success");
    if (success != data.end() && success->is_boolean() && !success->get<bool>()
        && data.contains("error")) {
        throw AppError::fromJson(data);
    }
    co_return data;
}

// ---- Remote configuration --------------------------------------------------------------------

std::optional<RemoteConfigSnapshot> AppBackendService::_readCachedRemoteConfig() const
{
    try {
        const std::optional<QString> text
            = _preferences->readText(QString::fromLatin1(kCachedRemoteConfigKey));
        if (!text || text->trimmed().isEmpty())
            return std::nullopt;
        const Json json = parseJsonText(text->toUtf8());
        if (!json.is_object())
            return std::nullopt;
        RemoteConfigSnapshot snapshot = RemoteConfigSnapshot::fromJson(json);
        // The cache has a single key for all environments, so a snapshot saved under another one
        // must not be used here.
        if (snapshot.environment != _dependencies.environment.environmentName)
            return std::nullopt;
        return snapshot;
    } catch (const std::exception &error) {
        qCDebug(lcBackend) << "The cached remote configuration is unreadable:" << error.what();
        return std::nullopt;
    }
}

void AppBackendService::_writeCachedRemoteConfig(const RemoteConfigSnapshot &snapshot)
{
    _preferences->setText(QString::fromLatin1(kCachedRemoteConfigKey),
        QString::fromUtf8(jsonToCompactText(remoteConfigCacheJson(snapshot))));
}

// Prefers the server's row, then the cached snapshot, then the defaults. A fetched row also
// replaces the cache for the next start. Read or query errors are logged, not thrown.
QCoro::Task<RemoteConfigSnapshot> AppBackendService::loadRemoteConfig()
{
    const auto self = shared_from_this();
    const std::optional<RemoteConfigSnapshot> cached = _readCachedRemoteConfig();
    if (_client) {
        try {
            BackendTableQuery query = remoteConfigQuery(_dependencies.environment.environmentName);
            const std::optional<Json> row = co_await _client->selectMaybeSingle(std::move(query));
            // No active row is not an error; control falls through to the cached snapshot or the
            // defaults.
            if (row && row->is_object()) {
                RemoteConfigSnapshot fetched = RemoteConfigSnapshot::fromJson(*row);
                _writeCachedRemoteConfig(fetched);
                _remoteConfig = fetched;
                co_return fetched;
            }
        } catch (const std::exception &error) {
            qCDebug(lcBackend) << "The remote configuration was not fetched:" << error.what();
        }
    }
    _remoteConfig = cached.value_or(RemoteConfigSnapshot::defaults());
    const RemoteConfigSnapshot current = _remoteConfig;
    co_return current;
}

} // namespace paxlume
