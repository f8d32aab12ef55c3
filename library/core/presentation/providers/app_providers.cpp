/*
 * Resolves what the screens ask for by walking down a chain: a use case getter calls its
 * repository getter, which calls syncRuntimeService(), so the first read of a leaf builds what
 * lies beneath it and fills a slot at each level. Later reads return the same object from the
 * slot. The root values have to be set before anything built over them is read. attachTo() leaves
 * the scope's address on the engine and of() reads it back, which is how code that holds just the
 * engine reaches the scope.
 */
#include "core/presentation/providers/app_providers.h"

#include "core/services/app_diagnostics_service.h"

#include <QString>
#include <QVariant>

namespace paxlume {

namespace {

// The engine property that holds its scope.
constexpr const char *kEngineProperty = "_paxlumeProviders";

// The std::string has to come first, since two C strings cannot be joined with +.
std::string overrideMessage(const char *providerName)
{
    return std::string(providerName) + " must be overridden in main()";
}

} // namespace

ProviderNotOverriddenError::ProviderNotOverriddenError(const char *providerName)
    : std::logic_error(overrideMessage(providerName))
{
}

AppProviders::AppProviders() = default;

// Notifiers first: they hold repositories and use cases.
AppProviders::~AppProviders()
{
    // Clearing by hand keeps this order even if the map is moved among the members. The rest then
    // goes in reverse order of declaration: use cases, repositories, root values.
    _notifiers.clear();
}

// The runtime is borrowed through a raw pointer, unlike the shared services below, so its owner
// must keep it alive while the scope is in use.
SyncRuntimeService &AppProviders::syncRuntimeService() const
{
    if (!_runtime)
        throw ProviderNotOverriddenError("syncRuntimeServiceProvider");
    return *_runtime;
}

std::shared_ptr<AppBackendService> AppProviders::appBackendService() const
{
    if (!_backend)
        throw ProviderNotOverriddenError("appBackendServiceProvider");
    return _backend;
}

std::shared_ptr<AppDiagnosticsService> AppProviders::appDiagnosticsService() const
{
    if (!_diagnostics)
        throw ProviderNotOverriddenError("appDiagnosticsServiceProvider");
    return _diagnostics;
}

AppProviders::LaunchAtStartup AppProviders::launchAtStartup() const
{
    // An empty std::function tests false, so overriding with an empty one still counts as not set.
    if (!_launchAtStartup)
        throw ProviderNotOverriddenError("startupServiceProvider");
    return _launchAtStartup;
}

std::shared_ptr<FileIngressPlatformBridge> AppProviders::fileIngressBridge() const
{
    if (!_fileIngress)
        throw ProviderNotOverriddenError("fileIngressBridgeProvider");
    return _fileIngress;
}

StorageService &AppProviders::storageService() const
{
    // Asked of the runtime on each call, with no slot here; without a runtime the error names
    // syncRuntimeServiceProvider.
    return syncRuntimeService().engine().storage();
}

// `member` names both the getter and, with an underscore, its slot: (Dashboard,
// dashboardRepository) fills _dashboardRepository with a DashboardRepositoryImpl. If the runtime
// is not set, the throw comes before the slot is assigned, so a read after the override still
// works.
#define PAXLUME_REPOSITORY(Name, member)                                                           \
    std::shared_ptr<Name##Repository> AppProviders::member()                                       \
    {                                                                                              \
        return _cached(_##member,                                                                  \
            [this] { return std::make_shared<Name##RepositoryImpl>(syncRuntimeService()); });      \
    }

PAXLUME_REPOSITORY(Dashboard, dashboardRepository)
PAXLUME_REPOSITORY(History, historyRepository)
PAXLUME_REPOSITORY(Onboarding, onboardingRepository)
PAXLUME_REPOSITORY(Pairing, pairingRepository)
PAXLUME_REPOSITORY(Settings, settingsRepository)
PAXLUME_REPOSITORY(Sync, syncRepository)
PAXLUME_REPOSITORY(Transfer, transferRepository)
#undef PAXLUME_REPOSITORY

std::shared_ptr<AccountRepository> AppProviders::accountRepository()
{
    // Written out because it needs two root values. With neither set, either error may come first,
    // as C++ does not fix the order in which arguments are evaluated.
    return _cached(_accountRepository, [this] {
        return std::make_shared<AccountRepositoryImpl>(syncRuntimeService(), appBackendService());
    });
}

// `repository` is the getter, not the slot, so the repository is made on the way if needed and
// shared: the seven transfer use cases work on one TransferRepository.
#define PAXLUME_USE_CASE(Name, member, repository)                                                 \
    std::shared_ptr<Name> AppProviders::member()                                                   \
    {                                                                                              \
        return _cached(_##member, [this] { return std::make_shared<Name>(repository()); });        \
    }

PAXLUME_USE_CASE(WatchTransfers, watchTransfers, transferRepository)
PAXLUME_USE_CASE(StageLocalPaths, stageLocalPaths, transferRepository)
PAXLUME_USE_CASE(RemoveStagedFile, removeStagedFile, transferRepository)
PAXLUME_USE_CASE(SendStagedFiles, sendStagedFiles, transferRepository)
PAXLUME_USE_CASE(AcceptIncomingFile, acceptIncomingFile, transferRepository)
PAXLUME_USE_CASE(RejectIncomingFile, rejectIncomingFile, transferRepository)
PAXLUME_USE_CASE(CancelIncomingFile, cancelIncomingFile, transferRepository)
PAXLUME_USE_CASE(WatchSyncState, watchSyncState, syncRepository)
PAXLUME_USE_CASE(SendClipboardText, sendClipboardText, syncRepository)
PAXLUME_USE_CASE(CompleteOnboarding, completeOnboarding, onboardingRepository)
PAXLUME_USE_CASE(ManagePairingSession, managePairingSession, pairingRepository)
PAXLUME_USE_CASE(RequestPairing, requestPairing, pairingRepository)
PAXLUME_USE_CASE(UnpairPeer, unpairPeer, settingsRepository)
PAXLUME_USE_CASE(SetStartAtLogin, setStartAtLogin, settingsRepository)
PAXLUME_USE_CASE(SetPaused, setPaused, settingsRepository)
PAXLUME_USE_CASE(SendHistoryEntry, sendHistoryEntry, historyRepository)
PAXLUME_USE_CASE(CopyHistoryEntry, copyHistoryEntry, historyRepository)
PAXLUME_USE_CASE(GetHistory, getHistory, historyRepository)
#undef PAXLUME_USE_CASE

AppProviders *AppProviders::of(const QObject *engine)
{
    if (!engine)
        return nullptr;
    // An engine without the property gives an invalid QVariant, which reads as a null pointer.
    return static_cast<AppProviders *>(engine->property(kEngineProperty).value<void *>());
}

void AppProviders::attachTo(QObject &engine)
{
    // The engine keeps a bare address and owns nothing, so the scope must outlive the lookups made
    // through it. The cast to void * matches what of() reads back.
    engine.setProperty(kEngineProperty, QVariant::fromValue(static_cast<void *>(this)));
}

} // namespace paxlume
