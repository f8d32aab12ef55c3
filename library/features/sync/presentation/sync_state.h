#pragma once

// The state behind the sync section: the latest dashboard, sync-state and transfer snapshots,
// and the values the page shows, derived from them on every read (never stored, so they always
// match the fields).
//
// Drafts and incoming transfers are grouped alike: by "batch:<trimmed batch id>" when the item has
// a non-blank batch id, else by "single:<own id>"; groups keep the order in which their keys first
// appeared, items their list order inside a group.

#include "core/async/clock.h"
#include "core/domain/entities/sync_models.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace paxlume {

// A discovered device counts as nearby when it was seen within this window, or carries no
// sighting time at all (0 or less).
inline constexpr qint64 kNearbyWindowMs = 45'000;

bool isNearbyDiscoveredPeer(const DiscoveredPeer &peer, qint64 nowMs);

// What identifies a bundle of drafts staged from the file manager.
struct PendingShareBundle {
    std::optional<QString> batchId;
    QStringList draftIds; // in the bundle's order
};

// The bundle's native-share key, which the sync page and the root view both remember:
// "batch:<trimmed batch id>" when the trimmed batch id is not empty, else "drafts:<ids joined by
// ,>"; none without a bundle.
std::optional<QString> pendingNativeShareKey(const std::optional<PendingShareBundle> &bundle);

// Staged files waiting to be sent, grouped; never empty.
struct SyncDraftBundle {
    QList<StagedLocalShare> drafts;

    QStringList draftIds() const;
    // The first draft's batch id, trimmed; none when that is blank, or when a later draft's raw
    // batch id is not exactly that trimmed value.
    std::optional<QString> batchId() const;
    bool isBatch() const;
    // A batch's one common top folder (of the trimmed relative paths), else none.
    std::optional<QString> folderName() const;
    // A batch: its folder or "<n> files"; otherwise the first file's name.
    QString title() const;
    qint64 totalBytes() const;
    // Every draft came from the file manager's share panel.
    bool isNativeShare() const;
    // What the root view and the page know this bundle by, as a pending native share.
    PendingShareBundle pendingShare() const;
};

// Incoming files waiting for the user's approval, grouped; never empty.
struct SyncIncomingApproval {
    QList<FileTransferRecord> transfers;

    QStringList transferIds() const;
    std::optional<QString> batchId() const; // as SyncDraftBundle::batchId
    bool isBatch() const;
    std::optional<QString> folderName() const;
    QString title() const;
    QString sourceLabel() const; // the first record's
    qint64 totalBytes() const;
};

struct SyncState {
    DashboardSnapshot dashboard;
    SyncStateSnapshot snapshot;
    QList<StagedLocalShare> drafts; // the transfer snapshot's, in its order
    QList<FileTransferRecord> transfers; // the transfer snapshot's, newest first

    // Each given field replaces its own; the others are kept.
    struct Changes {
        std::optional<DashboardSnapshot> dashboard;
        std::optional<SyncStateSnapshot> snapshot;
        std::optional<QList<StagedLocalShare>> drafts;
        std::optional<QList<FileTransferRecord>> transfers;
    };
    SyncState copyWith(Changes changes) const;

    QList<FileTransferRecord> incomingTransfers() const;
    // The incoming groups whose every record still waits for acceptance.
    QList<SyncIncomingApproval> incomingApprovals() const;
    // Drafts of outgoing transfers under way (neither saved, rejected nor failed).
    QSet<QString> activeDraftIds() const;
    QList<StagedLocalShare> visibleDrafts() const;
    QList<SyncDraftBundle> visibleDraftBundles() const;
    // The first visible bundle made only of drafts from the share panel.
    std::optional<SyncDraftBundle> pendingNativeShareBundle() const;
    // The discovered devices nearby at `clock`'s time, read at each call.
    QList<DiscoveredPeer> freshDiscoveredPeers(const Clock &clock) const;
    QList<DiscoveredPeer> unpairedNearbyPeers(const Clock &clock) const;
};

// The grouping key of one item: "batch:<trimmed batch id>" or "single:<id>".
QString syncGroupKey(const std::optional<QString> &batchId, const QString &ownId);

} // namespace paxlume
