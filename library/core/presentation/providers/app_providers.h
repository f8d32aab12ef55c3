#pragma once

// The application's provider scope: three root values that start-up sets (the sync runtime, the
// backend service, the diagnostics service), and everything the screens use made over them on
// first read and kept: the engine's storage, the repositories, the use cases and the screens'
// state holders (notifiers). A root value read before it was set fails with
// "<name> must be overridden in main()".
//
// One scope per root view; QML reaches it through the view's engine (of()). Notifiers that are
// QML singletons take theirs from there in their static create(), and stay owned by the scope.

#include "core/data/repositories/account_repository_impl.h"
#include "core/data/repositories/dashboard_repository_impl.h"
#include "core/data/repositories/history_repository_impl.h"
#include "core/data/repositories/onboarding_repository_impl.h"
#include "core/data/repositories/pairing_repository_impl.h"
#include "core/data/repositories/settings_repository_impl.h"
#include "core/data/repositories/sync_repository_impl.h"
#include "core/data/repositories/transfer_repository_impl.h"
#include "core/domain/usecases/use_cases.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>

namespace paxlume {

class AppDiagnosticsService;
class FileIngressPlatformBridge;

// Reading a root value that start-up did not set.
class ProviderNotOverriddenError : public std::logic_error {
public:
    explicit ProviderNotOverriddenError(const char *providerName);
};

class AppProviders {
public:
    AppProviders();
    ~AppProviders();
    AppProviders(const AppProviders &) = delete;
    AppProviders &operator=(const AppProviders &) = delete;

    // --- Root values, set once by start-up ---
    void overrideSyncRuntimeService(SyncRuntimeService &runtime) { _runtime = &runtime; }
    void overrideAppBackendService(std::shared_ptr<AppBackendService> backend)
    {
        _backend = std::move(backend);
    }
    void overrideAppDiagnosticsService(std::shared_ptr<AppDiagnosticsService> diagnostics)
    {
        _diagnostics = std::move(diagnostics);
    }
    // Switches the host's login item (launch at login); true when the host took the change. The
    // settings change it first.
    using LaunchAtStartup = std::function<QCoro::Task<bool>(bool enabled)>;
    void overrideLaunchAtStartup(LaunchAtStartup configure)
    {
        _launchAtStartup = std::move(configure);
    }
    // The host's file-ingress bridge (open and reveal saved files).
    void overrideFileIngressBridge(std::shared_ptr<FileIngressPlatformBridge> bridge)
    {
        _fileIngress = std::move(bridge);
    }
    SyncRuntimeService &syncRuntimeService() const;
    LaunchAtStartup launchAtStartup() const;
    std::shared_ptr<FileIngressPlatformBridge> fileIngressBridge() const;
    std::shared_ptr<AppBackendService> appBackendService() const;
    std::shared_ptr<AppDiagnosticsService> appDiagnosticsService() const;

    // --- Made on first read ---
    StorageService &storageService() const;

    std::shared_ptr<DashboardRepository> dashboardRepository();
    std::shared_ptr<HistoryRepository> historyRepository();
    std::shared_ptr<OnboardingRepository> onboardingRepository();
    std::shared_ptr<PairingRepository> pairingRepository();
    std::shared_ptr<SettingsRepository> settingsRepository();
    std::shared_ptr<SyncRepository> syncRepository();
    std::shared_ptr<TransferRepository> transferRepository();
    std::shared_ptr<AccountRepository> accountRepository();

    std::shared_ptr<WatchTransfers> watchTransfers();
    std::shared_ptr<StageLocalPaths> stageLocalPaths();
    std::shared_ptr<RemoveStagedFile> removeStagedFile();
    std::shared_ptr<SendStagedFiles> sendStagedFiles();
    std::shared_ptr<AcceptIncomingFile> acceptIncomingFile();
    std::shared_ptr<RejectIncomingFile> rejectIncomingFile();
    std::shared_ptr<CancelIncomingFile> cancelIncomingFile();
    std::shared_ptr<WatchSyncState> watchSyncState();
    std::shared_ptr<SendClipboardText> sendClipboardText();
    std::shared_ptr<CompleteOnboarding> completeOnboarding();
    std::shared_ptr<ManagePairingSession> managePairingSession();
    std::shared_ptr<RequestPairing> requestPairing();
    std::shared_ptr<UnpairPeer> unpairPeer();
    std::shared_ptr<SetStartAtLogin> setStartAtLogin();
    std::shared_ptr<SetPaused> setPaused();
    std::shared_ptr<SendHistoryEntry> sendHistoryEntry();
    std::shared_ptr<CopyHistoryEntry> copyHistoryEntry();
    std::shared_ptr<GetHistory> getHistory();

    // A screen's state holder: made by `make` on the first read, then the same one. Owned here
    // (QML never takes it) and destroyed with the scope.
    template <typename Notifier>
    Notifier &notifier(const std::function<std::unique_ptr<Notifier>(AppProviders &)> &make)
    {
        auto &slot = _notifiers[std::type_index(typeid(Notifier))];
        if (!slot)
            slot = make(*this);
        return static_cast<Notifier &>(*slot);
    }

    // The scope of a view's QML engine (given as a QObject: the shell does not link Qt QML);
    // none when start-up gave it none.
    static AppProviders *of(const QObject *engine);
    void attachTo(QObject &engine);

private:
    template <typename T, typename Make>
    std::shared_ptr<T> _cached(std::shared_ptr<T> &slot, Make make)
    {
        if (!slot)
            slot = make();
        return slot;
    }

    SyncRuntimeService *_runtime = nullptr;
    std::shared_ptr<AppBackendService> _backend;
    std::shared_ptr<AppDiagnosticsService> _diagnostics;
    LaunchAtStartup _launchAtStartup;
    std::shared_ptr<FileIngressPlatformBridge> _fileIngress;

    std::shared_ptr<DashboardRepository> _dashboardRepository;
    std::shared_ptr<HistoryRepository> _historyRepository;
    std::shared_ptr<OnboardingRepository> _onboardingRepository;
    std::shared_ptr<PairingRepository> _pairingRepository;
    std::shared_ptr<SettingsRepository> _settingsRepository;
    std::shared_ptr<SyncRepository> _syncRepository;
    std::shared_ptr<TransferRepository> _transferRepository;
    std::shared_ptr<AccountRepository> _accountRepository;

    std::shared_ptr<WatchTransfers> _watchTransfers;
    std::shared_ptr<StageLocalPaths> _stageLocalPaths;
    std::shared_ptr<RemoveStagedFile> _removeStagedFile;
    std::shared_ptr<SendStagedFiles> _sendStagedFiles;
    std::shared_ptr<AcceptIncomingFile> _acceptIncomingFile;
    std::shared_ptr<RejectIncomingFile> _rejectIncomingFile;
    std::shared_ptr<CancelIncomingFile> _cancelIncomingFile;
    std::shared_ptr<WatchSyncState> _watchSyncState;
    std::shared_ptr<SendClipboardText> _sendClipboardText;
    std::shared_ptr<CompleteOnboarding> _completeOnboarding;
    std::shared_ptr<ManagePairingSession> _managePairingSession;
    std::shared_ptr<RequestPairing> _requestPairing;
    std::shared_ptr<UnpairPeer> _unpairPeer;
    std::shared_ptr<SetStartAtLogin> _setStartAtLogin;
    std::shared_ptr<SetPaused> _setPaused;
    std::shared_ptr<SendHistoryEntry> _sendHistoryEntry;
    std::shared_ptr<CopyHistoryEntry> _copyHistoryEntry;
    std::shared_ptr<GetHistory> _getHistory;

    std::unordered_map<std::type_index, std::unique_ptr<QObject>> _notifiers;
};

} // namespace paxlume
