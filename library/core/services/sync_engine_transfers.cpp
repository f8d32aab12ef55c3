// SyncEngineService: file transfers. The transfer coordinator owns the drafts, the records and
// the running downloads and does the work; the engine gives it what only the engine knows and
// forwards the public operations to it.

#include "core/services/sync_engine_service.h"

#include "core/services/sync_peer_links.h"
#include "core/services/sync_presence_coordinator.h"
#include "core/services/sync_transfer_coordinator.h"

namespace paxlume {

// The engine as the transfer coordinator sees it.
class SyncEngineService::TransferContext final : public SyncTransferContext {
public:
    explicit TransferContext(SyncEngineService &engine)
        : _engine(engine)
    {
    }

    // Like the getters after it, this asks the engine at each call instead of keeping a value from
    // construction, so a changed identity or setting counts from the next question on.
    DeviceIdentity localIdentity() const override { return _engine._identity; }
    bool outboundPaused() const override { return _engine._presenceCoordinator->isPaused(); }
    bool autoApproveEnabled() const override
    {
        return _engine._settings.autoApproveDownloadsEnabled;
    }
    QString incomingDownloadDirectory() const override
    {
        // With no directory set this gives a null QString, for which isEmpty() is true; no default
        // folder is chosen here, so the caller has to handle that case.
        return _engine._settings.incomingDownloadDirectory.value_or(QString());
    }

    std::optional<PairedPeer> findPeer(const QString &deviceId) const override
    {
        return _engine._findPeer(deviceId);
    }
    SyncHttpClient *httpClient() const override { return _engine._links->client(); }
    QCoro::Task<PeerSendOutcome> sendToPeer(PairedPeer peer, PeerMessage message) override
    {
        return _engine._links->send(std::move(peer), std::move(message));
    }

    QCoro::Task<void> queueWrite(std::function<QCoro::Task<void>()> write) override
    {
        // The write comes as a callable, not as a Task, because a QCoro task starts running when
        // it is created; this way the engine decides when the write begins. Whatever it captures
        // must stay valid until then.
        return _engine._enqueuePersistenceTask(std::move(write));
    }
    void emitChange() override { _engine._emit(); }
    void setError(QString text) override { _engine._setError(std::move(text)); }
    // Only sets the field and does not call _emit(), so the new time is announced by a separate
    // emitChange().
    void markSynced(qint64 nowMs) override { _engine._status.lastSyncAtMs = nowMs; }
    void recordEvent(QString kind, QString message, QString level, QVariantMap context) override
    {
        _engine._recordEvent(
            std::move(kind), std::move(message), std::move(level), std::move(context));
    }

private:
    // A plain reference without ownership: the context, and so the coordinator that holds it, must
    // not be used once the engine is gone.
    SyncEngineService &_engine;
};

// Needs _storage to be set, as it is dereferenced without a check. The context follows _links and
// _presenceCoordinator only when asked, so those must exist by the coordinator's first question.
std::unique_ptr<SyncTransferCoordinator> SyncEngineService::_makeTransferCoordinator(
    QList<StagedLocalShare> drafts, QList<FileTransferRecord> transfers,
    QList<FileTransferRecord> interruptedIncoming)
{
    // Filled by position, so the order here must match the order of the members in
    // SyncTransferPlatform.
    SyncTransferPlatform platform {
        _platform.host.notifications, _platform.host.fileIngress, _platform.folders};
    return std::make_unique<SyncTransferCoordinator>(_platform.clock(), *_storage,
        std::move(drafts), std::move(transfers), std::move(interruptedIncoming),
        std::move(platform), std::make_unique<TransferContext>(*this));
}

// ---- Commands --------------------------------------------------------------------------------

QCoro::Task<QList<StagedLocalShare>> SyncEngineService::stageLocalPaths(QStringList paths)
{
    // Like the commands below, this is not a coroutine: it returns the coordinator's own task,
    // through which the result or a failure reaches the caller.
    return _transferCoordinator->stageLocalPaths(std::move(paths));
}

QCoro::Task<void> SyncEngineService::removeStagedFile(QString draftId)
{
    return _transferCoordinator->removeStagedFile(std::move(draftId));
}

QCoro::Task<std::optional<StagedLocalShare>> SyncEngineService::consumePendingLocalShare()
{
    return _transferCoordinator->consumePendingLocalShare();
}

QCoro::Task<void> SyncEngineService::sendStagedFiles(QStringList draftIds, QString targetDeviceId)
{
    return _transferCoordinator->sendStagedFiles(std::move(draftIds), std::move(targetDeviceId));
}

QCoro::Task<void> SyncEngineService::sendStagedFile(QString draftId, QString targetDeviceId)
{
    return _transferCoordinator->sendStagedFile(std::move(draftId), std::move(targetDeviceId));
}

QCoro::Task<void> SyncEngineService::acceptIncomingFile(QString transferId)
{
    return _transferCoordinator->acceptIncomingFile(std::move(transferId));
}

QCoro::Task<void> SyncEngineService::rejectIncomingFile(QString transferId)
{
    return _transferCoordinator->rejectIncomingFile(std::move(transferId));
}

QCoro::Task<void> SyncEngineService::cancelIncomingFile(QString transferId)
{
    return _transferCoordinator->cancelIncomingFile(std::move(transferId));
}

// ---- Reads -----------------------------------------------------------------------------------

FileTransferSnapshot SyncEngineService::transferSnapshot() const
{
    return _transferCoordinator->snapshot();
}

QList<StagedLocalShare> SyncEngineService::transferDrafts() const
{
    // Returned by value, so the caller's list stays as it was when the coordinator later changes
    // its own.
    return _transferCoordinator->drafts();
}

QList<FileTransferRecord> SyncEngineService::transfers() const
{
    return _transferCoordinator->transfers();
}

} // namespace paxlume
