/*
 * Static pass-throughs to private members of the engine and of the coordinators and links it owns.
 * No state is kept here, so what a call changes, it changes in the engine passed in. Accessors
 * that return a reference hand out the live member: a write through one skips the engine's own
 * steps, and the test runs those it needs, such as emitChange() or persistPeers(). Wrappers that
 * return a QCoro::Task are plain functions, not coroutines. They give back the engine's own task,
 * which starts running at the call, before anyone awaits it.
 */
#pragma once

// Reaches into a sync engine for tests: its state, to stage a situation, and its internal steps,
// to run one of them alone. Declared a friend by the engine and its collaborators.

#include "core/services/sync_account_coordinator.h"
#include "core/services/sync_engine_service.h"
#include "core/services/sync_peer_links.h"
#include "core/services/sync_presence_coordinator.h"
#include "core/services/sync_runtime_service.h"
#include "core/services/sync_transfer_coordinator.h"
#include "core/services/sync_transfer_store.h"
#include "core/services/transfer/received_files.h"

namespace paxlume {

class SyncEngineTestAccess {
public:
    // A runtime around an engine that the test prepared first.
    static std::unique_ptr<SyncRuntimeService> wrapInRuntime(
        std::unique_ptr<SyncEngineService> engine)
    {
        // std::make_unique constructs inside the standard library, where this class's friendship
        // does not reach, so the PassKey is made here and handed along. Ownership of the engine
        // moves with the call, and the caller's pointer is null afterwards.
        return std::make_unique<SyncRuntimeService>(
            SyncRuntimeService::PassKey {}, std::move(engine));
    }

    // Edits take effect in the engine at once, but nothing is saved or announced by them;
    // persistPeers() and emitChange() run those steps.
    static QList<PairedPeer> &peers(SyncEngineService &engine) { return engine._peers; }
    static QList<DiscoveredPeer> &discoveredPeers(SyncEngineService &engine)
    {
        return engine._discoveredPeers;
    }
    static QStringList &controlConnectedDeviceIds(SyncEngineService &engine)
    {
        return engine._connectivity.controlConnected;
    }
    // Stage this list after setReachableDeviceIds(), not before, because that call ends by
    // recomputing the connected devices.
    static QStringList &connectedDeviceIds(SyncEngineService &engine)
    {
        return engine._connectivity.connected;
    }
    static std::optional<AccountLinkTicket> &accountLinkTicket(SyncEngineService &engine)
    {
        return engine._accountCoordinator->_linkTicket;
    }
    // The lists themselves, changed behind the store's back: its next write replaces them whole.
    static QList<StagedLocalShare> &drafts(SyncEngineService &engine)
    {
        // The mark comes first because the store cannot see edits made through the returned
        // reference. It is set once per call, so a test that keeps the reference across a store
        // write must call drafts() again before it edits further.
        engine._transferCoordinator->_store._draftChanges.rewriteAll();
        return engine._transferCoordinator->_store._drafts;
    }
    static QList<FileTransferRecord> &transfers(SyncEngineService &engine)
    {
        // Same mark as in drafts(), set even when the caller only reads. To look at one record
        // without it, use findTransfer().
        engine._transferCoordinator->_store._transferChanges.rewriteAll();
        return engine._transferCoordinator->_store._transfers;
    }
    static QList<PendingRemoteUnpair> &pendingRemoteUnpairs(SyncEngineService &engine)
    {
        return engine._pendingRemoteUnpairs;
    }
    // The raw flag, written without telling the coordinator. localOutboundPaused() asks the
    // coordinator's own query instead, so the two need not be read as the same thing.
    static bool &paused(SyncEngineService &engine) { return engine._presenceCoordinator->_paused; }
    static bool localOutboundPaused(SyncEngineService &engine)
    {
        return engine._presenceCoordinator->isLocalOutboundPaused();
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
        engine._connectivity.reachable = std::move(deviceIds);
        // Must follow the assignment: run earlier, the recompute would still work from the
        // previous reachable list.
        engine._recomputeConnectedDeviceIds();
    }
    static SyncClipboardCoordinator &clipboardCoordinator(SyncEngineService &engine)
    {
        return *engine._clipboardCoordinator;
    }
    static QCoro::Task<void> onClipboardPush(
        SyncEngineService &engine, ClipboardSyncEvent event, QString senderDeviceId)
    {
        return engine._clipboardCoordinator->onClipboardPush(
            std::move(event), std::move(senderDeviceId));
    }
    static bool clipboardMonitoringActive(SyncEngineService &engine)
    {
        return engine._clipboardCoordinator->isMonitoring();
    }

    // The return type is deduced, so the caller gets exactly what the engine's queue returns for
    // this kind of job.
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

    // The presence coordinator's timers; none before their first use.
    static SyncPresenceSchedule *presence(SyncEngineService &engine)
    {
        // A non-owning pointer: it dangles once replacePresence() is called or the engine is
        // destroyed, so fetch it again after either.
        return engine._presenceCoordinator->_scheduleInstance.get();
    }
    // Drops the scheduler with its timers; the next use makes a fresh one.
    static void replacePresence(SyncEngineService &engine)
    {
        // Leaves the pointer null, so presence() returns nullptr until the coordinator next needs
        // its timers. Pointers obtained earlier must not be used any more.
        engine._presenceCoordinator->_scheduleInstance.reset();
    }
    // Without a delay, nullopt is passed on and the coordinator picks the timing itself. A delay
    // of 0 is a given value, not the same as leaving it out.
    static void refreshMaintenanceSchedule(
        SyncEngineService &engine, std::optional<qint64> delayMs = std::nullopt)
    {
        engine._presenceCoordinator->refreshMaintenanceSchedule(delayMs);
    }
    static QCoro::Task<void> runMaintenanceCycle(SyncEngineService &engine)
    {
        return engine._presenceCoordinator->runMaintenanceCycle();
    }
    static QCoro::Task<void> pingPeers(SyncEngineService &engine)
    {
        return engine._presenceCoordinator->pingPeers();
    }
    static QCoro::Task<void> refreshRemoteDesktopPauseState(SyncEngineService &engine)
    {
        return engine._presenceCoordinator->refreshRemoteDesktopPauseState();
    }
    static QCoro::Task<void> onNotificationAction(SyncEngineService &engine, ServiceAction action)
    {
        return engine._onNotificationAction(std::move(action));
    }
    static SyncTransferCoordinator &transferCoordinator(SyncEngineService &engine)
    {
        return *engine._transferCoordinator;
    }
    // The links must already exist, since the pointer is dereferenced as it is.
    static SyncPeerLinks &peerLinks(SyncEngineService &engine) { return *engine._links; }
    // As a restart of the networking leaves the engine between stopping and starting its links:
    // no HTTPS client, while the control channel still runs.
    static void dropHttpClient(SyncEngineService &engine) { engine._links->_retireClient(); }
    static QCoro::Task<void> restartIdentityNetworking(SyncEngineService &engine)
    {
        return engine._restartIdentityNetworking();
    }

    // --- Files and transfers ---
    static SyncTransferStore &transferStore(SyncEngineService &engine)
    {
        // Unlike drafts() and transfers(), this does not mark anything for a full rewrite, so it
        // suits tests that change records through the store's own methods.
        return engine._transferCoordinator->_store;
    }
    // The live table. A reference to a single entry does not survive an insertion that makes the
    // QHash grow, so look the entry up again after adding others.
    static QHash<QString, ActiveIncomingTransferDownload> &activeIncomingDownloads(
        SyncEngineService &engine)
    {
        return engine._transferCoordinator->_activeDownloads;
    }
    // The result is separate from the store: changing it leaves the stored record alone until it
    // is passed to upsertTransfer(). An unknown id shows as an empty optional.
    static std::optional<FileTransferRecord> findTransfer(
        SyncEngineService &engine, const QString &transferId)
    {
        return engine._transferCoordinator->_store.findTransfer(transferId);
    }
    // Goes through the coordinator rather than straight to the store, so the coordinator's own
    // handling of a changed record runs too. Editing through transfers() skips that.
    static void upsertTransfer(SyncEngineService &engine, FileTransferRecord record)
    {
        engine._transferCoordinator->_upsertTransfer(std::move(record));
    }
    static QCoro::Task<void> persistTransfers(SyncEngineService &engine)
    {
        return engine._transferCoordinator->_persistTransfers();
    }
    static QString outgoingDraftDirectory(SyncEngineService &engine)
    {
        return engine._transferCoordinator->_folders.draftsFolder();
    }
    static QString incomingTempDirectory(SyncEngineService &engine)
    {
        return engine._transferCoordinator->_folders.incomingFolder();
    }
    // Calls the ensuring variant, whereas incomingTempDirectory() only asks for the folder; pick
    // that one when the test must not trigger this step.
    static QString ensureIncomingTempDirectory(SyncEngineService &engine)
    {
        return engine._transferCoordinator->_folders.ensureIncomingFolder();
    }
    static QString incomingTempPath(SyncEngineService &engine, const FileTransferRecord &record)
    {
        return engine._transferCoordinator->_folders.incomingTempPath(record);
    }
    static bool isManagedPath(SyncEngineService &engine, const QString &path)
    {
        return engine._transferCoordinator->_folders.isManaged(path);
    }
    static QCoro::Task<void> deleteIfExists(SyncEngineService &engine, QString path)
    {
        return engine._transferCoordinator->_folders.deleteIfExists(std::move(path));
    }
    static QCoro::Task<void> removeDraft(SyncEngineService &engine, QString draftId)
    {
        return engine._transferCoordinator->_removeDraft(std::move(draftId));
    }
    static QCoro::Task<void> cleanupExpiredTransfers(SyncEngineService &engine)
    {
        return engine._transferCoordinator->cleanupExpiredTransfers();
    }
    static QCoro::Task<void> pruneManagedTransferStorage(SyncEngineService &engine)
    {
        return engine._transferCoordinator->pruneManagedStorage();
    }
    static QCoro::Task<void> consumePendingNativeFileIngress(SyncEngineService &engine)
    {
        return engine._transferCoordinator->consumePendingNativeFileIngress();
    }
    // Needs no engine: the grouping is a static function of the coordinator, so a test can feed it
    // hand-made manifests directly.
    static QList<ShareDispatchGroup> groupShareDispatches(
        const QList<NativeShareDispatchManifest> &manifests)
    {
        return SyncTransferCoordinator::groupShareDispatches(manifests);
    }
    // The record is a copy owned by this call. Read the outcome from the returned
    // PreparedOutgoingTransfer, not from the record passed in.
    static QCoro::Task<PreparedOutgoingTransfer> ensureOutgoingTransferPrepared(
        SyncEngineService &engine, FileTransferRecord record)
    {
        return engine._transferCoordinator->_prepareOutgoing(std::move(record));
    }
    static QCoro::Task<void> validateDownloadedFile(
        SyncEngineService &engine, DownloadedTransferFile file, FileTransferRecord record)
    {
        return received_files::validate(std::move(file), std::move(record));
    }
    static QCoro::Task<SavedIncomingFile> saveIncomingFile(SyncEngineService &engine,
        QString sourcePath, QString fileName, std::optional<QString> relativePath)
    {
        // Both folders are passed on and no choice between them is made here: first the engine's
        // download directory, as a null QString when none is set, then the platform's downloads
        // folder. The engine's setting is read at the call, so changing it while the task runs
        // does not redirect that file.
        return received_files::save(engine.incomingDownloadDirectory().value_or(QString()),
            engine.platform().folders.downloads, std::move(sourcePath), std::move(fileName),
            std::move(relativePath));
    }
    // Takes the target folder directly, without the two candidate folders that saveIncomingFile()
    // supplies, so a test can aim it at a temporary directory.
    static QCoro::Task<SavedIncomingFile> moveOrCopyFileToUniquePath(
        QString folder, QString name, QString sourcePath)
    {
        return received_files::moveOrCopyToUniquePath(
            std::move(folder), std::move(name), std::move(sourcePath));
    }
};

} // namespace paxlume
