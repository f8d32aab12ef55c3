#pragma once

// AppBackendService: the desktop's link to the hosted account backend. It starts the backend
// client once per process, restores the signed-in session, keeps the account state
// (BackendAccountState) and publishes its changes, reads the user's "profiles" row, registers
// this device through the edge function "register-device", greets a newly verified account,
// finishes a sign-in that arrived as an e-mail link, signs out, and loads the remote
// configuration (fetched, else the cached copy, else the defaults).
//
// The account features are optional: with the backend URL or the anonymous key blank no request
// is ever made, the state stays signed out and every call is a no-op or a failure result.

#include "core/async/alive_guard.h"
#include "core/async/broadcast_stream.h"
#include "core/async/scheduler.h"
#include "core/domain/entities/api_response.h"
#include "core/domain/entities/backend_models.h"
#include "core/domain/entities/sync_entities.h"
#include "core/services/backend/hosted_backend_client.h"
#include "core/services/backend_account_source.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

class PreferencesStore;
class SecureStore;

// The hosted backend this build talks to. URL and key are build settings (empty by default).
struct AppBackendEnvironment {
    static constexpr auto kProductionName = "production";
    static constexpr auto kSignInRedirect = "paxlume://auth-callback";

    QString baseUrl;
    QString anonKey;
    QString environmentName = QString::fromLatin1(kProductionName);
    QString signInRedirect = QString::fromLatin1(kSignInRedirect);
    // Google sign-in is never initialised on the desktop.
    std::optional<QString> googleClientId;

    // The trimmed URL and the trimmed key are both non-empty.
    bool isConfigured() const;

    // PAXLUME_BACKEND_URL and PAXLUME_BACKEND_ANON_KEY of this build.
    static AppBackendEnvironment fromBuildSettings();
};

// Where a process keeps its one backend client: it is started at most once per process.
struct BackendClientSlot {
    std::shared_ptr<HostedBackendClient> client;

    static BackendClientSlot &process();
};

class AppBackendService final : public BackendAccountSource,
                                public std::enable_shared_from_this<AppBackendService> {
    struct PassKey { };

public:
    static constexpr auto kCachedRemoteConfigKey = "cached_remote_config";
    static constexpr auto kInternalErrorCode = "INTERNAL_ERROR";
    static constexpr auto kNotConfiguredMessage = "Backend is not configured.";
    // The code of an edge-function failure that carried no error of its own.
    static constexpr auto kEdgeFunctionErrorCode = "EDGE_FUNCTION_ERROR";
    static constexpr auto kDefaultDisplayName = "Paxlume User";
    static constexpr int kFinalizeRounds = 6;
    static constexpr qint64 kFinalizeRoundDelayMs = 250;

    struct Dependencies {
        AppBackendEnvironment environment;
        // The shared preferences; none: the application's preferences file is opened (a failure
        // to open it fails create()).
        std::shared_ptr<PreferencesStore> preferences;
        // Where the session is kept; none: the session's Secret Service.
        std::shared_ptr<SecureStore> secureStore;
        Scheduler *scheduler = nullptr; // must outlive the service and the client
        // The application's version ("app_version"); empty or a failure gives "0.0.0".
        std::function<QString()> readAppVersion;
        std::chrono::milliseconds requestTimeout {10'000};
        // The process's client slot; tests pass one of their own.
        BackendClientSlot *clientSlot = nullptr;
    };

    // This build's environment and version, the process's slot and the Secret Service.
    static Dependencies productionDependencies(
        std::shared_ptr<PreferencesStore> preferences, Scheduler &scheduler);

    // Fails only when the preferences cannot be opened; a backend that cannot start, a remote
    // configuration that cannot be loaded and a session that cannot be read are logged and
    // leave the service signed out.
    static QCoro::Task<std::shared_ptr<AppBackendService>> create(Dependencies dependencies);

    AppBackendService(PassKey, Dependencies dependencies, std::shared_ptr<PreferencesStore> prefs,
        QString appVersion, std::shared_ptr<HostedBackendClient> client);
    ~AppBackendService() override;

    // --- BackendAccountSource ---
    BackendAccountState accountState() const override { return _state; }
    Stream<BackendAccountState> watchAccountState() const override { return _states.stream(); }
    // The environment is configured and the client runs.
    bool isConfigured() const override;
    // Without a client: publishes a signed-out, unconfigured state. With one: signs out at the
    // backend, publishes the signed-out state either way, then passes a failure on.
    QCoro::Task<void> signOut() override;

    const AppBackendEnvironment &environment() const { return _dependencies.environment; }
    HostedBackendClient *client() const { return _client.get(); }
    const RemoteConfigSnapshot &remoteConfig() const { return _remoteConfig; }
    QString appVersion() const { return _appVersion; }

    // Holds the identity; when signed in, registers the device.
    QCoro::Task<void> attachLocalDevice(DeviceIdentity identity);
    QCoro::Task<ApiResponse<>> registerDevice();
    // After a sign-in link: up to kFinalizeRounds refreshes kFinalizeRoundDelayMs apart until
    // the account is signed in and verified; then registers and sends the welcome e-mail.
    QCoro::Task<bool> finalizeVerifiedEmailSignIn();
    // Completes a session from a sign-in link ("paxlume://auth-callback?code=..."); only the
    // PKCE code of a sign-in this client started counts. False when the link completed nothing.
    QCoro::Task<bool> completeSignInLink(QUrl link);
    // Calls an edge function; never fails: errors become failure results. `onData` gets the
    // answer's "data" member (or the whole answer when it has none).
    QCoro::Task<ApiResponse<>> safeInvoke(
        QString functionName, Json body, std::function<void(const Json &)> onData = {});
    // The remote configuration: fetched, else the cached copy, else the defaults. Never fails.
    QCoro::Task<RemoteConfigSnapshot> loadRemoteConfig();
    // Stops following the client and closes the state stream; nothing is published after it.
    QCoro::Task<void> dispose();

    static QString formFactorForPlatform(const QString &platform);
    static QString displayNameFallback(const QString &email);

private:
    friend class AppBackendTestAccess;

    void _updateState(BackendAccountState next);
    QCoro::Task<void> _refreshCurrentState();
    QCoro::Task<Json> _invokeFunction(QString functionName, Json body);
    std::optional<QString> _sessionFingerprint() const;
    QCoro::Task<void> _sendSignupWelcomeEmail(QString email, QString userId);
    std::optional<RemoteConfigSnapshot> _readCachedRemoteConfig() const;
    void _writeCachedRemoteConfig(const RemoteConfigSnapshot &snapshot);
    void _listenToAuthEvents();

    Dependencies _dependencies;
    std::shared_ptr<PreferencesStore> _preferences;
    QString _appVersion;
    std::shared_ptr<HostedBackendClient> _client;
    Broadcaster<BackendAccountState> _states;
    BackendAccountState _state;
    Subscription _authListener;
    std::optional<DeviceIdentity> _localDevice;
    RemoteConfigSnapshot _remoteConfig = RemoteConfigSnapshot::defaults();
    bool _disposed = false;
    AliveGuard _aliveGuard; // declared last: tokens die first
};

// The cached copy of a remote configuration: its 14 members in the stored order.
Json remoteConfigCacheJson(const RemoteConfigSnapshot &snapshot);

} // namespace paxlume
