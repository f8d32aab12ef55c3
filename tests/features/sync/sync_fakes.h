/*
 * Lets a test play the backend: it sets what the getters return, pushes snapshots through the
 * broadcasters and reads back which commands arrived. Setting a current field alone notifies
 * nobody, and adding to a broadcaster alone leaves current as it was, so a test can make the two
 * differ on purpose. Transfer commands other than staging share one text log, and some write a
 * second line after their wait, so the log shows whether commands overlapped.
 */
#pragma once

// Fakes of the repositories the sync section uses: streams the test feeds, current snapshots the
// test sets, and commands recorded and answered on a later loop turn (accepts wait until the test
// releases them).

#include "core/async/broadcast_stream.h"
#include "core/async/shared_future.h"
#include "core/domain/repositories/dashboard_repository.h"
#include "core/domain/repositories/sync_repository.h"
#include "core/domain/repositories/transfer_repository.h"
#include "support/async_test_support.h"

#include <QStringList>

#include <map>

namespace paxlume::test {

class FakeDashboardRepository final : public DashboardRepository {
public:
    Stream<DashboardSnapshot> watchDashboard() const override { return dashboards.stream(); }
    DashboardSnapshot currentDashboard() const override { return current; }
    // Counts the call and leaves current.lastError in place; a test that wants the error gone
    // publishes a dashboard without it.
    void clearError() override { ++clearErrorCalls; }

    // Sets the current dashboard and publishes it.
    void publish(DashboardSnapshot dashboard)
    {
        // Stored before the stream hears of it, so a listener that reads currentDashboard() gets
        // the new value, and copied before the move below empties the parameter.
        current = dashboard;
        dashboards.add(std::move(dashboard));
    }

    DashboardSnapshot current;
    Broadcaster<DashboardSnapshot> dashboards;
    int clearErrorCalls = 0;
};

class FakeSyncRepository final : public SyncRepository {
public:
    Stream<SyncStateSnapshot> watchSyncState() const override { return states.stream(); }
    SyncStateSnapshot currentSyncState() const override { return current; }
    QCoro::Task<void> sendClipboardText(QString text, bool isSensitive, bool isManual) override
    {
        sent.append({text, isSensitive, isManual});
        co_await laterTurn();
    }

    struct Sent {
        QString text;
        bool isSensitive = false;
        bool isManual = false;
    };
    SyncStateSnapshot current;
    Broadcaster<SyncStateSnapshot> states;
    QList<Sent> sent;
};

class FakeTransferRepository final : public TransferRepository {
public:
    Stream<FileTransferSnapshot> watchTransfers() const override { return snapshots.stream(); }
    FileTransferSnapshot currentTransfers() const override { return current; }
    QCoro::Task<QList<StagedLocalShare>> stageLocalPaths(QStringList paths) override
    {
        // Adds one entry per call, so two paths staged together can be told from two calls with
        // one path.
        stagedPaths.append(paths);
        co_await laterTurn();
        // Read after the wait, so a test may still change stageResult until that later turn.
        QList<StagedLocalShare> result = stageResult;
        co_return result;
    }
    QCoro::Task<void> removeStagedFile(QString draftId) override
    {
        log.append(QStringLiteral("remove:") + draftId);
        co_await laterTurn();
        log.append(QStringLiteral("removed:") + draftId);
    }
    QCoro::Task<void> sendStagedFiles(QStringList draftIds, QString targetDeviceId) override
    {
        // Two drafts sent to p1 read send:d1,d2>p1.
        log.append(QStringLiteral("send:") + draftIds.join(QLatin1Char(',')) + QLatin1Char('>')
            + targetDeviceId);
        co_await laterTurn();
    }
    QCoro::Task<void> acceptIncomingFile(
        QString transferId, std::optional<QString> preferredSavePath) override
    {
        log.append(QStringLiteral("accept:") + transferId
            + (preferredSavePath ? QStringLiteral("@") + *preferredSavePath : QString()));
        // The gate may have been released before this call; the accept then needs no further
        // release.
        const SharedFuture<void> gate = gateFor(transferId).future();
        co_await gate;
        log.append(QStringLiteral("accepted:") + transferId);
    }
    QCoro::Task<void> rejectIncomingFile(QString transferId) override
    {
        log.append(QStringLiteral("reject:") + transferId);
        co_await laterTurn();
        log.append(QStringLiteral("rejected:") + transferId);
    }
    QCoro::Task<void> cancelIncomingFile(QString transferId) override
    {
        log.append(QStringLiteral("cancel:") + transferId);
        co_return;
    }

    // An accept completes once its gate is released (or at once when autoAccept is set).
    Completer<void> gateFor(const QString &transferId)
    {
        // The gate is made on first use, by the accept or by the release, whichever comes first.
        // autoAccept is read at that moment, so setting it later does not open gates already made.
        // The returned copy has to share its state with the stored one, since releaseAccept
        // completes the copy.
        auto found = gates.find(transferId);
        if (found == gates.end()) {
            found = gates.emplace(transferId, Completer<void>()).first;
            if (autoAccept)
                found->second.complete();
        }
        return found->second;
    }
    void releaseAccept(const QString &transferId) { gateFor(transferId).complete(); }

    FileTransferSnapshot current;
    Broadcaster<FileTransferSnapshot> snapshots;
    QList<StagedLocalShare> stageResult;
    QList<QStringList> stagedPaths;
    QStringList log;
    std::map<QString, Completer<void>> gates;
    bool autoAccept = false;
};

} // namespace paxlume::test
