#pragma once

// SyncRuntimeService: the sync engine's face toward the rest of the application. It owns the one
// SyncEngineService and turns the engine's payload-free change notifications into eight streams
// of snapshots (dashboard, onboarding, settings, account, history, pairing, sync state,
// transfers: the one order used for building, publishing and closing). A stream publishes a value
// only when it differs from the last one published under the rules of sync_snapshot_rules.h.
// Streams do not replay: a consumer reads the matching current...() first, then listens.

#include "core/async/broadcast_stream.h"
#include "core/async/shared_future.h"
#include "core/domain/entities/sync_models.h"
#include "core/services/sync_engine_service.h"

#include <QCoroTask>
#include <QList>

#include <memory>
#include <optional>

namespace paxlume {

class SyncRuntimeService {
    struct PassKey { };

public:
    // Creates the engine (SyncEngineService::create) and the runtime around it.
    static QCoro::Task<std::unique_ptr<SyncRuntimeService>> create(SyncEnginePlatform platform);

    SyncRuntimeService(PassKey, std::unique_ptr<SyncEngineService> engine);
    // Only after dispose() completed.
    ~SyncRuntimeService();
    SyncRuntimeService(const SyncRuntimeService &) = delete;
    SyncRuntimeService &operator=(const SyncRuntimeService &) = delete;

    SyncEngineService &engine() const { return *_engine; }

    // Single-flight engine start-up; a failure reaches every caller and a later call may try
    // again. Does nothing after dispose().
    QCoro::Task<void> initialize();
    // One disposal shared by every caller: stops listening, shuts the engine down, closes the
    // streams in order.
    QCoro::Task<void> dispose();

    Stream<DashboardSnapshot> watchDashboard() const { return _dashboard.stream(); }
    Stream<OnboardingSnapshot> watchOnboarding() const { return _onboarding.stream(); }
    Stream<SettingsSnapshot> watchSettings() const { return _settings.stream(); }
    Stream<AccountSnapshot> watchAccount() const { return _account.stream(); }
    Stream<QList<HistoryEntry>> watchHistory() const { return _history.stream(); }
    Stream<PairingSnapshot> watchPairing() const { return _pairing.stream(); }
    Stream<SyncStateSnapshot> watchSyncState() const { return _syncState.stream(); }
    Stream<FileTransferSnapshot> watchTransfers() const { return _transfers.stream(); }

    // Built from the engine at the moment of the call.
    DashboardSnapshot currentDashboard() const;
    OnboardingSnapshot currentOnboarding() const;
    SettingsSnapshot currentSettings() const;
    AccountSnapshot currentAccount() const;
    QList<HistoryEntry> currentHistory() const;
    PairingSnapshot currentPairing() const;
    SyncStateSnapshot currentSyncState() const;
    FileTransferSnapshot currentTransfers() const;

private:
    friend class SyncEngineTestAccess;

    void _onControllerChanged();
    static QCoro::Task<void> _runDispose(SyncRuntimeService *self);

    std::unique_ptr<SyncEngineService> _engine;
    Subscription _engineListener;

    Broadcaster<DashboardSnapshot> _dashboard;
    Broadcaster<OnboardingSnapshot> _onboarding;
    Broadcaster<SettingsSnapshot> _settings;
    Broadcaster<AccountSnapshot> _account;
    Broadcaster<QList<HistoryEntry>> _history;
    Broadcaster<PairingSnapshot> _pairing;
    Broadcaster<SyncStateSnapshot> _syncState;
    Broadcaster<FileTransferSnapshot> _transfers;

    std::optional<DashboardSnapshot> _lastDashboard;
    std::optional<OnboardingSnapshot> _lastOnboarding;
    std::optional<SettingsSnapshot> _lastSettings;
    std::optional<AccountSnapshot> _lastAccount;
    std::optional<QList<HistoryEntry>> _lastHistory;
    std::optional<PairingSnapshot> _lastPairing;
    std::optional<SyncStateSnapshot> _lastSyncState;
    std::optional<FileTransferSnapshot> _lastTransfers;

    std::optional<SharedFuture<void>> _initializing;
    std::optional<SharedFuture<void>> _disposing;
    bool _disposed = false;
};

} // namespace paxlume
