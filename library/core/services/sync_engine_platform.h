#pragma once

// Everything one sync engine takes from outside: the host, diagnostics, the account backend,
// time, its ports and network facilities, and its storage. The defaults are the production
// ones; tests replace what they need (a manual scheduler, free ports, a fake DNS-SD backend,
// storage in a temporary folder), so that two engines can run in one process.

#include "core/async/scheduler.h"
#include "core/services/backend_account_source.h"
#include "core/services/diagnostics/diagnostics_recorder.h"
#include "core/services/dns_sd/dns_sd_backend.h"
#include "core/services/host/host_interfaces.h"
#include "core/services/network_host_utils.h"
#include "core/services/platform_profile.h"
#include "core/services/runtime_database.h"
#include "core/services/stores/preferences_store.h"
#include "core/services/stores/secure_store.h"
#include "core/services/sync_network.h"

#include <QString>

#include <functional>
#include <memory>

namespace paxlume {

// The engine's own delays. The defaults are the product's.
struct SyncEngineTimings {
    // Between maintenance cycles, in the foreground and in the background.
    qint64 foregroundMaintenanceDelayMs = 8'000;
    qint64 backgroundMaintenanceDelayMs = 120'000;
    // A presence refresh after a change of the discovered devices.
    qint64 presenceRefreshDelayMs = 350;
};

// Where the engine keeps files of its own.
struct SyncEngineFolders {
    // Staged copies of files to send ("transfers/drafts" below it).
    QString applicationSupport;
    // Partial downloads, owner-only: a per-user folder, never the shared temporary folder,
    // where other users could see or plant names.
    QString incoming;
    // Received files go to "Paxlume" below it unless the user chose a folder. Empty when the
    // platform has none.
    QString downloads;

    // The user's folders (QStandardPaths).
    static SyncEngineFolders standard();
};

// The stores that the engine's storage service takes over. The application passes the
// preferences it shares with diagnostics (which keeps its values in the same file) and the
// database it opened; a store left out is opened by the engine from the given file (empty: the
// application's own folders), and the secure store is the session's Secret Service.
struct SyncEngineStorage {
    std::shared_ptr<PreferencesStore> preferences;
    QString preferencesFilePath;
    std::unique_ptr<RuntimeDatabase> database;
    QString databaseFilePath;
    std::unique_ptr<SecureStore> secureStore;
};

struct SyncEnginePlatform {
    HostInterfaces host = HostInterfaces::inert();
    // Read at each recording; records nothing while it gives none.
    std::function<std::shared_ptr<DiagnosticsRecorder>()> diagnostics;
    std::shared_ptr<BackendAccountSource> backend = BackendAccountSource::signedOut();
    // Timers and the clock, on the thread the engine runs on. Must outlive the engine's
    // shut-down (which ends every network call the engine started); none is the process's own
    // scheduler on the main thread's event loop (an engine on another thread brings its own).
    Scheduler *scheduler = nullptr;
    SyncEngineTimings timings;
    // This device's platform label, announced to its peers; a desktop label makes the device
    // the owner of its "Pause sync" state.
    QString platformLabel = QString(PlatformProfile::kLocalPlatformLabel);
    // The peer API's port; the control channel listens on the next one (a peer's control port
    // is its API port plus one).
    quint16 apiPort = kDefaultPeerApiPort;
    SyncHttpServerLimits serverLimits;
    // None: avahi-daemon, connected when discovery first starts.
    std::shared_ptr<DnsSdBackend> dnsSd;
    std::shared_ptr<HostResolver> hostResolver = std::make_shared<SystemHostResolver>();
    // The machine's interfaces, for the IPv4 address that discovery advertises.
    NetworkInterfaceLister listInterfaces = systemNetworkInterfaces;
    SyncEngineFolders folders = SyncEngineFolders::standard();
    // Taken over by SyncEngineService::create.
    SyncEngineStorage storage;

    SyncEnginePlatform();
    SyncEnginePlatform(SyncEnginePlatform &&) noexcept;
    SyncEnginePlatform &operator=(SyncEnginePlatform &&) noexcept;
    ~SyncEnginePlatform();

    quint16 controlPort() const { return quint16(apiPort + 1); }
    const Clock &clock() const { return scheduler->clock(); }

    // A real-time scheduler on the main thread that lives as long as the process.
    static Scheduler &processScheduler();
};

} // namespace paxlume
