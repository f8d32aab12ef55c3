#pragma once

// The sync section's state holder. It merges the dashboard, sync-state and transfer snapshots
// into one SyncState and turns the user's actions into use-case calls. It keeps no busy flag and
// no error text, and catches nothing: the engine reports its own failures as its last-error text,
// which the sync page shows. No action changes the state: its effects come back through the
// engine's next snapshots.

#include "core/async/alive_guard.h"
#include "core/async/broadcast_stream.h"
#include "core/async/clock.h"
#include "core/domain/repositories/dashboard_repository.h"
#include "core/domain/usecases/use_cases.h"
#include "core/presentation/models/keyed_list_model.h"
#include "sync_state.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

class AppProviders;

// The card rows ("key" identifies a card across states).
QVariantMap syncApprovalRow(const SyncIncomingApproval &approval);
QVariantMap syncDraftRow(const SyncDraftBundle &bundle);

// The clipboard's plain text, or none (ClipboardPlatformBridge::readText).
using ClipboardTextReader = std::function<QCoro::Task<std::optional<QString>>()>;

class SyncNotifier : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the provider scope (syncNotifierProvider).")
    // The approval cards (syncApprovalRow) and the staged bundles' cards (syncDraftRow).
    Q_PROPERTY(paxlume::KeyedListModel *approvals READ approvals CONSTANT)
    Q_PROPERTY(paxlume::KeyedListModel *draftBundles READ draftBundles CONSTANT)

public:
    struct Dependencies {
        std::shared_ptr<DashboardRepository> dashboard;
        std::shared_ptr<TransferRepository> transfers; // its current snapshot only
        SyncStateSnapshot currentSyncState;
        std::shared_ptr<SendClipboardText> sendClipboardText;
        std::shared_ptr<StageLocalPaths> stageLocalPaths;
        std::shared_ptr<SendStagedFiles> sendStagedFiles;
        std::shared_ptr<AcceptIncomingFile> acceptIncomingFile;
        std::shared_ptr<RejectIncomingFile> rejectIncomingFile;
        std::shared_ptr<RemoveStagedFile> removeStagedFile;
        std::shared_ptr<WatchSyncState> watchSyncState;
        std::shared_ptr<WatchTransfers> watchTransfers;
        ClipboardTextReader readClipboardText;

        // Everything from the provider scope; the clipboard through `readClipboardText`.
        static Dependencies fromProviders(
            AppProviders &providers, ClipboardTextReader readClipboardText);
    };

    explicit SyncNotifier(Dependencies dependencies, QObject *parent = nullptr);
    ~SyncNotifier() override;

    const SyncState &state() const { return _state; }
    KeyedListModel *approvals() { return &_approvals; }
    KeyedListModel *draftBundles() { return &_draftBundles; }

    // Where the clipboard text comes from (start-up plugs in the host's clipboard channel).
    void setClipboardTextReader(ClipboardTextReader reader)
    {
        _deps.readClipboardText = std::move(reader);
    }

    // Sends the clipboard's text by hand when there is one and it is not empty (untrimmed).
    QCoro::Task<void> sendClipboardTextFromPlatform();
    QCoro::Task<void> sendClipboardText(QString text);
    // The drafts staged; empty when nothing was (the engine then sets its last-error text).
    QCoro::Task<QList<StagedLocalShare>> stageLocalPaths(QStringList paths);
    QCoro::Task<void> sendStagedFiles(QStringList draftIds, QString targetDeviceId);
    // Trimmed, blank and repeated ids dropped, accepted one after another: each accept
    // completes only once its file is saved or has failed.
    QCoro::Task<void> acceptIncomingFiles(QStringList transferIds);
    // The ids as given, all at once; completes when every rejection has.
    QCoro::Task<void> rejectIncomingFiles(QStringList transferIds);
    QCoro::Task<void> rejectIncomingFile(QString transferId);
    // Lent to the page, which removes a bundle's drafts one by one.
    const RemoveStagedFile &removeStagedFile() const { return *_deps.removeStagedFile; }
    void clearError();

    // Takes the repository's dashboard as it is now and publishes it. Last-seen times of
    // discovered devices publish no snapshot of their own; the page calls this while it is shown
    // so that a device that keeps advertising stays nearby and one that stopped drops out.
    void refreshDashboard();

    // Stops listening to the snapshot streams; the state stays as it was.
    void dispose();

Q_SIGNALS:
    // A new state was published; `previous` is the one it replaced.
    void stateChanged(const paxlume::SyncState &previous);

private:
    void _publish(SyncState next);
    void _publishDashboardAndTransfers();
    void _publishRows();

    Dependencies _deps;
    DashboardSnapshot _latestDashboard;
    FileTransferSnapshot _latestTransfers;
    SyncState _state;
    KeyedListModel _approvals;
    KeyedListModel _draftBundles;
    Subscription _dashboardListener;
    Subscription _syncStateListener;
    Subscription _transfersListener;
    AliveGuard _alive; // declared last: tokens die first
};

// The scope's one sync notifier, made at the first read and kept for the whole run. Its clipboard
// reader is the clipboard bridge over no channel (the toolkit's clipboard) until start-up gives
// the host's (setClipboardTextReader).
SyncNotifier &syncNotifierProvider(AppProviders &providers);

} // namespace paxlume
