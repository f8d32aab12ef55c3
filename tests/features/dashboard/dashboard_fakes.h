/*
 * Lets a test set the state a file drop meets and then check what the drop did, with no real
 * engine behind it. A test edits the public snapshots; the current...() getters return them at
 * once, while the streams carry a snapshot only when one is added to the broadcaster. Dropped
 * paths go through the StageLocalPaths use case into the transfer fake, which logs the call, makes
 * drafts and publishes them. DropzoneFakes ties the fakes together and hands the controller
 * pointers into itself, so it must outlive that controller.
 */
#pragma once

// Fakes of what the dashboard and the drop zone read: the dashboard and sync-state snapshots,
// and a transfer repository that records staging and sending. Every answer comes on a later
// loop turn.

#include "support/async_test_support.h"

#include "core/domain/repositories/dashboard_repository.h"
#include "core/domain/repositories/sync_repository.h"
#include "core/domain/repositories/transfer_repository.h"
#include "features/dashboard/presentation/app_global_file_dropzone_controller.h"

#include <QStringList>

namespace paxlume::test {

inline PairedPeer pairedPeer(const QString &id, const QString &name)
{
    PairedPeer peer;
    peer.identity.deviceId = id;
    peer.identity.displayName = name;
    peer.identity.platform = QStringLiteral("Linux");
    // An address from a block reserved for documentation, so the peer stands for no real host.
    peer.host = QStringLiteral("192.0.2.7");
    peer.port = 49876;
    return peer;
}

class ScriptedDashboardRepository final : public DashboardRepository {
public:
    DashboardSnapshot current;
    Broadcaster<DashboardSnapshot> updates;
    int clearErrorCalls = 0;

    // Onboarded but without peers: a drop on this default state ends in the toast that asks to
    // pair a device. Tests that need a target add peers to `current`.
    ScriptedDashboardRepository()
    {
        current.identity.deviceId = QStringLiteral("device-self");
        current.identity.displayName = QStringLiteral("Studio desk");
        current.identity.platform = QStringLiteral("Linux");
        current.isOnboarded = true;
    }

    Stream<DashboardSnapshot> watchDashboard() const override { return updates.stream(); }
    DashboardSnapshot currentDashboard() const override { return current; }
    void clearError() override { ++clearErrorCalls; }

    // Editing `current` does not reach the stream by itself; call this after the edit when a
    // listener has to see it.
    void publish() { updates.add(current); }
};

class ScriptedSyncRepository final : public SyncRepository {
public:
    SyncStateSnapshot current;
    Broadcaster<SyncStateSnapshot> updates;

    Stream<SyncStateSnapshot> watchSyncState() const override { return updates.stream(); }
    SyncStateSnapshot currentSyncState() const override { return current; }
    QCoro::Task<void> sendClipboardText(QString, bool, bool) override { co_await laterTurn(); }
};

// Stages one draft per path (none for a path in `unstageable`), in order; records the sends.
class StagingTransferRepository final : public TransferRepository {
public:
    // One entry per call, holding the paths as they were asked for, including those listed in
    // `unstageable`.
    QList<QStringList> stagedCalls;
    QList<QPair<QStringList, QString>> sent;
    QStringList unstageable;
    // Runs when staging starts (before its answer): tests change the world there.
    std::function<void()> onStage;
    QString batchId = QStringLiteral("batch-1");
    // Counts on across calls: two drafts from a first call are draft-1 and draft-2, and the next
    // call starts at draft-3. A skipped path uses up no number.
    int nextDraft = 1;

    FileTransferSnapshot transfers;

    Stream<FileTransferSnapshot> watchTransfers() const override { return _transfers.stream(); }
    FileTransferSnapshot currentTransfers() const override { return transfers; }
    QCoro::Task<QList<StagedLocalShare>> stageLocalPaths(QStringList paths) override
    {
        // Logged before the coroutine suspends, so the call is visible while its answer is still
        // pending. `unstageable` and `batchId` are read after the suspension, so changes that
        // onStage makes to them still count for this call.
        stagedCalls.append(paths);
        if (onStage)
            onStage();
        co_await laterTurn();
        QList<StagedLocalShare> drafts;
        for (const QString &path : std::as_const(paths)) {
            if (unstageable.contains(path))
                continue;
            StagedLocalShare draft;
            draft.draftId = QStringLiteral("draft-%1").arg(nextDraft++);
            draft.sourcePath = path;
            // The part after the last slash: "/home/me/a.txt" gives "a.txt".
            draft.fileName = path.section(QLatin1Char('/'), -1);
            draft.fileSizeBytes = 1024;
            drafts.append(draft);
        }
        // The batch follows the drafts made, not the paths asked for: three paths with two
        // unstageable give one draft and no batch id.
        if (drafts.size() >= 2) {
            for (StagedLocalShare &draft : drafts)
                draft.batchId = batchId;
        }
        // New drafts join those of earlier calls, and the snapshot is published before the caller
        // gets its answer.
        transfers.drafts.append(drafts);
        _transfers.add(transfers);
        co_return drafts;
    }
    QCoro::Task<void> removeStagedFile(QString) override { co_await laterTurn(); }
    QCoro::Task<void> sendStagedFiles(QStringList draftIds, QString targetDeviceId) override
    {
        co_await laterTurn();
        // Unlike staging, a send is logged after the loop turn, so a test has to wait before it
        // reads `sent`. The drafts stay in `transfers`.
        sent.append({draftIds, targetDeviceId});
    }
    QCoro::Task<void> acceptIncomingFile(QString, std::optional<QString>) override
    {
        co_await laterTurn();
    }
    QCoro::Task<void> rejectIncomingFile(QString) override { co_await laterTurn(); }
    QCoro::Task<void> cancelIncomingFile(QString) override { co_await laterTurn(); }

private:
    Broadcaster<FileTransferSnapshot> _transfers;
};

// What a drop zone reads and drives, as fakes; toasts recorded.
struct DropzoneFakes {
    std::shared_ptr<ScriptedDashboardRepository> dashboard
        = std::make_shared<ScriptedDashboardRepository>();
    std::shared_ptr<ScriptedSyncRepository> sync = std::make_shared<ScriptedSyncRepository>();
    std::shared_ptr<StagingTransferRepository> transfers
        = std::make_shared<StagingTransferRepository>();
    // Built from `dashboard`, so it has to stay declared after it.
    DashboardNotifier notifier {dashboard};
    QStringList toasts;

    // Without a picker, a navigator or a frame wait of their own (the controller's defaults).
    AppGlobalFileDropzoneController::Dependencies dependencies()
    {
        AppGlobalFileDropzoneController::Dependencies deps;
        deps.dashboard = dashboard;
        deps.sync = sync;
        deps.stageLocalPaths = std::make_shared<StageLocalPaths>(transfers);
        deps.sendStagedFiles = std::make_shared<SendStagedFiles>(transfers);
        // This pointer and the `this` in showInfo refer to the struct itself, so it must not be
        // moved or destroyed while a controller uses the result.
        deps.dashboardNotifier = &notifier;
        deps.showInfo = [this](const QString &message) { toasts << message; };
        return deps;
    }
};

} // namespace paxlume::test
