#pragma once

// Reaches into a sync engine for tests: its state, to stage a situation, and its internal steps,
// to run one of them alone. Declared a friend by the engine and its collaborators.

#include "core/services/sync_engine_service.h"
#include "core/services/sync_presence_coordinator.h"
#include "core/services/sync_runtime_service.h"
#include "core/services/sync_transfer_store.h"

namespace paxlume {

class SyncEngineTestAccess {
public:
    // A runtime around an engine that the test prepared first.
    static std::unique_ptr<SyncRuntimeService> wrapInRuntime(
        std::unique_ptr<SyncEngineService> engine)
    {
        return std::make_unique<SyncRuntimeService>(
            SyncRuntimeService::PassKey {}, std::move(engine));
    }

    static QList<PairedPeer> &peers(SyncEngineService &engine) { return engine._peers; }
    static QList<DiscoveredPeer> &discoveredPeers(SyncEngineService &engine)
    {
        return engine._discoveredPeers;
    }
    static QStringList &connectedDeviceIds(SyncEngineService &engine)
    {
        return engine._connectedDeviceIds;
    }
    static std::optional<AccountLinkTicket> &accountLinkTicket(SyncEngineService &engine)
    {
        return engine._accountLinkTicket;
    }
    static QList<StagedLocalShare> &drafts(SyncEngineService &engine)
    {
        return engine._transferStore->_drafts;
    }
    static QList<FileTransferRecord> &transfers(SyncEngineService &engine)
    {
        return engine._transferStore->_transfers;
    }
    static QList<PendingRemoteUnpair> &pendingRemoteUnpairs(SyncEngineService &engine)
    {
        return engine._pendingRemoteUnpairs;
    }
    static bool &paused(SyncEngineService &engine) { return engine._paused; }
    static bool localOutboundPaused(SyncEngineService &engine)
    {
        return engine._localOutboundPaused();
    }
    static void setError(SyncEngineService &engine, QString text)
    {
        engine._setError(std::move(text));
    }
    static void emitChange(SyncEngineService &engine) { engine._emit(); }
    static SyncPairingCoordinator &pairingCoordinator(SyncEngineService &engine)
    {
        return *engine._pairingCoordinator;
    }
    // As a ping that found these devices reachable (or no longer) would leave them.
    static void setReachableDeviceIds(SyncEngineService &engine, QStringList deviceIds)
    {
        engine._reachableDeviceIds = std::move(deviceIds);
        engine._recomputeConnectedDeviceIds();
    }
    static SyncClipboardCoordinator &clipboardCoordinator(SyncEngineService &engine)
    {
        return *engine._clipboardCoordinator;
    }
    static QCoro::Task<void> onClipboardPush(
        SyncEngineService &engine, ClipboardSyncEvent event, QString senderDeviceId)
    {
        return engine._onClipboardPush(std::move(event), std::move(senderDeviceId));
    }
    static void reportClipboardChange(SyncEngineService &engine, QString text)
    {
        engine._onClipboardChanged(std::move(text));
    }

    template <typename Job>
    static auto enqueuePersistenceTask(SyncEngineService &engine, Job job)
    {
        return engine._enqueuePersistenceTask(std::move(job));
    }
    static QCoro::Task<void> drainPersistenceQueue(SyncEngineService &engine)
    {
        return engine._drainPersistenceQueue();
    }
    static QCoro::Task<void> persistPeers(SyncEngineService &engine)
    {
        return engine._persistPeers();
    }

    static SyncPresenceCoordinator *presence(SyncEngineService &engine)
    {
        return engine._presenceCoordinator.get();
    }
    // Drops the scheduler with its timers; the next use makes a fresh one.
    static void replacePresence(SyncEngineService &engine) { engine._presenceCoordinator.reset(); }
    static void refreshMaintenanceSchedule(
        SyncEngineService &engine, std::optional<qint64> delayMs = std::nullopt)
    {
        engine._refreshMaintenanceSchedule(delayMs);
    }
    static QCoro::Task<void> runMaintenanceCycle(SyncEngineService &engine)
    {
        return engine._runMaintenanceCycle();
    }
    static QCoro::Task<void> pingPeers(SyncEngineService &engine) { return engine._pingPeers(); }
    static QCoro::Task<void> refreshRemoteDesktopPauseState(SyncEngineService &engine)
    {
        return engine._refreshRemoteDesktopPauseState();
    }
    static QCoro::Task<void> onNotificationAction(SyncEngineService &engine, ServiceAction action)
    {
        return engine._onNotificationAction(std::move(action));
    }
    static QCoro::Task<void> restartIdentityNetworking(SyncEngineService &engine)
    {
        return engine._restartIdentityNetworking();
    }
};

} // namespace paxlume
