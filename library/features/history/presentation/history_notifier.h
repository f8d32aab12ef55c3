#pragma once

// The history section's state holder: the clipboard history and the transfer records as the
// engine publishes them, and the section's actions. Made on the first read of its provider and
// kept for the whole provider scope, listening also while the section is not shown.
//
// Nothing here catches: a failed accept, reject or cancel ends its pass, leaves the bundle's
// remaining records as they are and reaches the caller (the page runs actions through spawn).

#include "core/async/broadcast_stream.h"
#include "core/domain/usecases/use_cases.h"
#include "core/presentation/models/keyed_list_model.h"
#include "features/history/presentation/history_state.h"

#include <QCoroTask>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

class AppProviders;
class FileIngressPlatformBridge;

// Asking the host to open or reveal a saved file or folder.
struct HistorySavedFileActions {
    std::function<QCoro::Task<void>(std::optional<QString> mimeType, QString savedPath)> open;
    std::function<QCoro::Task<void>(QString savedPath)> reveal;

    // The host's "openSavedFile" and "revealSavedFile" (a missing handler is ignored).
    static HistorySavedFileActions over(std::shared_ptr<FileIngressPlatformBridge> bridge);
};

class HistoryNotifier : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the provider scope.")
    // The approval cards (historyInboxRow) and the timeline cards (historyTimelineRow).
    Q_PROPERTY(paxlume::KeyedListModel *inbox READ inbox CONSTANT)
    Q_PROPERTY(paxlume::KeyedListModel *timeline READ timeline CONSTANT)
    Q_PROPERTY(bool hasInbox READ hasInbox NOTIFY stateChanged)
    Q_PROPERTY(bool timelineEmpty READ timelineEmpty NOTIFY stateChanged)

public:
    struct Dependencies {
        std::shared_ptr<HistoryRepository> historyRepository;
        std::shared_ptr<TransferRepository> transferRepository;
        std::shared_ptr<GetHistory> getHistory;
        std::shared_ptr<CopyHistoryEntry> copyHistoryEntry;
        std::shared_ptr<SendHistoryEntry> sendHistoryEntry;
        std::shared_ptr<AcceptIncomingFile> acceptIncomingFile;
        std::shared_ptr<CancelIncomingFile> cancelIncomingFile;
        std::shared_ptr<RejectIncomingFile> rejectIncomingFile;
        std::shared_ptr<WatchTransfers> watchTransfers;
        HistorySavedFileActions savedFiles;
    };

    explicit HistoryNotifier(Dependencies dependencies, QObject *parent = nullptr);
    ~HistoryNotifier() override;

    const HistoryState &state() const { return _state; }

    KeyedListModel *inbox() { return &_inbox; }
    KeyedListModel *timeline() { return &_timeline; }
    bool hasInbox() const { return !_inboxBundles.isEmpty(); }
    bool timelineEmpty() const { return _timelineItems.isEmpty(); }
    // The bundle of an approval card, the item of a timeline card, by row key; none for a key
    // that the current state does not show.
    std::optional<HistoryTransferBundle> inboxBundle(const QString &key) const;
    std::optional<HistoryTimelineItem> timelineItem(const QString &key) const;

    // The engine writes the entry's text to this device's clipboard.
    QCoro::Task<void> copyHistoryEntry(HistoryEntry entry) const;
    // The engine sends the entry's text to the paired devices again.
    QCoro::Task<void> sendHistoryEntry(HistoryEntry entry) const;
    // Accepts the bundle's incoming records that wait for approval, one after another.
    QCoro::Task<void> approveTransferBundle(HistoryTransferBundle bundle) const;
    // Rejects every record of the bundle, one after another.
    QCoro::Task<void> rejectTransferBundle(HistoryTransferBundle bundle) const;
    // Cancels every incoming record of the bundle whatever its phase (the engine acts on those
    // still preparing or downloading), one after another; outgoing records are left alone.
    QCoro::Task<void> cancelIncomingTransferBundle(HistoryTransferBundle bundle) const;
    // Opens the representative's saved file (a batch: its folder root, without a MIME type);
    // nothing without a saved path.
    QCoro::Task<void> openTransferBundle(HistoryTransferBundle bundle) const;
    // Reveals the same path in the file manager; nothing without a saved path.
    QCoro::Task<void> revealTransferBundle(HistoryTransferBundle bundle) const;

    // Stops both listeners; safe to call twice.
    void dispose();

Q_SIGNALS:
    // A new history list or transfer snapshot replaced its part of the state.
    void stateChanged();

private:
    void _setState(HistoryState state);
    void _publishRows();

    Dependencies _deps;
    HistoryState _state;
    // Derived once per state, for the rows and the lookups of the page's actions.
    QList<HistoryTransferBundle> _inboxBundles;
    QList<HistoryTimelineItem> _timelineItems;
    KeyedListModel _inbox;
    KeyedListModel _timeline;
    Subscription _historyListener;
    Subscription _transfersListener;
};

// The notifier of the provider scope, made on the first read (opening and revealing saved files
// through the scope's file-ingress bridge) and then the same one.
HistoryNotifier &historyNotifierProvider(AppProviders &providers);

} // namespace paxlume
