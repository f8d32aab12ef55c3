/*
 * Wires the real notifier and page controller to the fakes, so a test controls their input, their
 * time and the user's answers. A test first sets the fakes' current fields, then calls
 * makeNotifier or makePage, then publishes snapshots or advances the scheduler and reads the
 * recorded lists. The page holds plain pointers to the fixture's notifier and scheduler, so it has
 * to be destroyed before the fixture.
 */
#pragma once

// Records and a sync notifier over fake repositories with a manual scheduler, for the tests of
// the sync section; the page controller made over them records its toasts, panels and pickers.

#include "core/async/later.h"
#include "core/async/scheduler.h"
#include "features/sync/presentation/sync_notifier.h"
#include "features/sync/presentation/sync_page_controller.h"
#include "features/sync/sync_fakes.h"
#include "support/async_test_support.h"

#include <memory>

namespace paxlume::test {

// Milliseconds, and the clock's start in each fixture; tests write ages against it, such as kNow -
// 45'000.
inline constexpr qint64 kNow = 1'700'000'000'000;

// "-" stands for an absent optional text.
inline std::optional<QString> opt(const QString &value)
{
    // The marker leaves the empty string free to mean a text that is present but empty, a case
    // several tests tell apart from an absent one.
    if (value == QLatin1String("-"))
        return std::nullopt;
    return value;
}

// The file name comes from the id, so draft("a") is a.txt, which the expected titles rely on. Ids
// and paths are stored as given, blanks included.
inline StagedLocalShare draft(const QString &id, const QString &batchId = QStringLiteral("-"),
    const QString &relativePath = QStringLiteral("-"), qint64 size = 100,
    LocalShareIngress ingress = LocalShareIngress::manual)
{
    StagedLocalShare share;
    share.draftId = id;
    share.fileName = id + QStringLiteral(".txt");
    share.fileSizeBytes = size;
    share.ingress = ingress;
    share.batchId = opt(batchId);
    share.relativePath = opt(relativePath);
    return share;
}

inline FileTransferRecord incoming(const QString &id, const QString &batchId = QStringLiteral("-"),
    TransferPhase phase = TransferPhase::waitingForAccept, qint64 size = 100)
{
    FileTransferRecord record;
    record.transferId = id;
    record.fileName = id + QStringLiteral(".bin");
    record.fileSizeBytes = size;
    record.sourceLabel = QStringLiteral("Pixel");
    record.direction = TransferDirection::incoming;
    record.phase = phase;
    record.batchId = opt(batchId);
    return record;
}

// Starts from an incoming record and turns its direction round; the label and the 100 bytes stay.
// localDraftId ties the transfer to the draft it sends.
inline FileTransferRecord outgoing(const QString &id, const QString &draftId, TransferPhase phase)
{
    FileTransferRecord record = incoming(id, QStringLiteral("-"), phase);
    record.direction = TransferDirection::outgoing;
    record.localDraftId = draftId;
    return record;
}

inline PairedPeer paired(const QString &id)
{
    PairedPeer peer;
    peer.identity.deviceId = id;
    peer.identity.displayName = QStringLiteral("Name ") + id;
    peer.identity.platform = QStringLiteral("Linux");
    return peer;
}

// A lastSeenAtMs of zero or less stands for a peer without a known time, which the freshness tests
// expect to count as fresh.
inline DiscoveredPeer discovered(const QString &id, qint64 lastSeenAtMs)
{
    DiscoveredPeer peer;
    peer.deviceId = id;
    peer.lastSeenAtMs = lastSeenAtMs;
    return peer;
}

inline QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// A notifier over fakes, with a manual scheduler and a picker that records what it was shown
// and answers with `pickerAnswer` on a later turn.
struct Fixture {
    // The fakes are shared with the use cases made in makeNotifier, and are declared before the
    // notifier so that they are destroyed after it.
    std::shared_ptr<FakeDashboardRepository> dashboard
        = std::make_shared<FakeDashboardRepository>();
    std::shared_ptr<FakeSyncRepository> sync = std::make_shared<FakeSyncRepository>();
    std::shared_ptr<FakeTransferRepository> transfers = std::make_shared<FakeTransferRepository>();
    ManualScheduler scheduler;
    std::optional<QString> clipboard;
    std::unique_ptr<SyncNotifier> notifier;

    QList<SyncTargetPickerContent> pickersShown;
    std::optional<QString> pickerAnswer;
    QStringList infos;
    QStringList errors;
    QStringList filesChosen;
    std::optional<QString> folderChosen;
    int filePanels = 0;

    // The clock is set before a notifier or page exists, so whatever they compute first already
    // counts from kNow.
    Fixture() { scheduler.manualClock().setNowMs(kNow); }

    // Replaces an earlier notifier and destroys it, so call it before makePage, whose controller
    // keeps the plain pointer.
    SyncNotifier &makeNotifier()
    {
        SyncNotifier::Dependencies deps;
        deps.dashboard = dashboard;
        deps.transfers = transfers;
        // Taken once, here: a later change to sync->current does not reach this copy, and a test
        // then has to send it through sync->states.
        deps.currentSyncState = sync->currentSyncState();
        deps.sendClipboardText = std::make_shared<SendClipboardText>(sync);
        deps.stageLocalPaths = std::make_shared<StageLocalPaths>(transfers);
        deps.sendStagedFiles = std::make_shared<SendStagedFiles>(transfers);
        deps.acceptIncomingFile = std::make_shared<AcceptIncomingFile>(transfers);
        deps.rejectIncomingFile = std::make_shared<RejectIncomingFile>(transfers);
        deps.removeStagedFile = std::make_shared<RemoveStagedFile>(transfers);
        deps.watchSyncState = std::make_shared<WatchSyncState>(sync);
        deps.watchTransfers = std::make_shared<WatchTransfers>(transfers);
        deps.readClipboardText
            = [this]() -> QCoro::Task<std::optional<QString>> { return answerLater(clipboard); };
        notifier = std::make_unique<SyncNotifier>(std::move(deps));
        return *notifier;
    }

    // Static with a by-value parameter, so the coroutine keeps its own copy of the answer while it
    // waits. The lambdas that call it are plain functions and read the fixture's field at the
    // call.
    static QCoro::Task<std::optional<QString>> answerLater(std::optional<QString> value)
    {
        co_await laterTurn();
        co_return value;
    }
    static QCoro::Task<QStringList> filesLater(QStringList value)
    {
        co_await laterTurn();
        co_return value;
    }

    std::unique_ptr<SyncPageController> makePage()
    {
        // A test that needs the notifier earlier, to connect to its signals, makes it itself and
        // it is kept.
        if (!notifier)
            makeNotifier();
        SyncPageController::Dependencies deps;
        deps.notifier = notifier.get();
        deps.scheduler = &scheduler;
        deps.pickFiles = [this] {
            // Counted when the panel opens, not when it answers, and for files and folders alike.
            ++filePanels;
            return filesLater(filesChosen);
        };
        deps.pickFolder = [this] {
            ++filePanels;
            return answerLater(folderChosen);
        };
        deps.presentPicker = [this](SyncTargetPickerContent content) {
            pickersShown.append(content);
            return answerLater(pickerAnswer);
        };
        deps.showInfo = [this](const QString &message) { infos.append(message); };
        auto controller = std::make_unique<SyncPageController>(std::move(deps));
        controller->setErrorPresenter([this](const QString &message) { errors.append(message); });
        return controller;
    }

    // Unlike a bare snapshots.add, this also updates current and runs the posted work, so the
    // listeners' reactions can be checked on return.
    void publishTransfers(FileTransferSnapshot snapshot)
    {
        transfers->current = snapshot;
        transfers->snapshots.add(std::move(snapshot));
        runPostedWork();
    }
    void publishDashboard(DashboardSnapshot snapshot)
    {
        dashboard->publish(std::move(snapshot));
        runPostedWork();
    }
};

} // namespace paxlume::test
