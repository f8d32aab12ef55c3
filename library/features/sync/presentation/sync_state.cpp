/*
 * Turns the raw dashboard, draft and transfer lists into what the sync page shows. The templates
 * in the unnamed namespace hold the logic shared by drafts and transfers: groupItems splits a flat
 * list by syncGroupKey, and the other helpers derive ids, batch, title and size from one group.
 * SyncDraftBundle and SyncIncomingApproval forward to those helpers, while SyncState filters its
 * lists first and groups what is left. The getters work on copies and change no field, so they
 * need no order of calls.
 */
#include "sync_state.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>

namespace paxlume {

namespace {

// Both idOf overloads stand ahead of the templates, whose unqualified calls need them declared by
// then.
QString idOf(const StagedLocalShare &draft)
{
    return draft.draftId;
}

QString idOf(const FileTransferRecord &record)
{
    return record.transferId;
}

// One pass, with a hash from key to position in the result. Items with batch ids A, none, A give
// two groups: the first and third item together, then the second alone. A group is created with
// its first item, so no group is empty.
template <typename Item>
QList<QList<Item>> groupItems(const QList<Item> &items)
{
    QList<QList<Item>> groups;
    QHash<QString, qsizetype> indexByKey;
    for (const Item &item : items) {
        const QString key = syncGroupKey(item.batchId, idOf(item));
        const auto found = indexByKey.constFind(key);
        if (found == indexByKey.cend()) {
            // The size is read before the append, so it is the index the new group is about to
            // take. Indexes stay valid when the outer list grows, which references to its elements
            // would not.
            indexByKey.insert(key, groups.size());
            groups.append(QList<Item> {item});
        } else {
            groups[*found].append(item);
        }
    }
    return groups;
}

template <typename Item>
QStringList idsOf(const QList<Item> &items)
{
    QStringList ids;
    ids.reserve(items.size());
    for (const Item &item : items)
        ids.append(idOf(item));
    return ids;
}

template <typename Item>
std::optional<QString> commonBatchId(const QList<Item> &items)
{
    if (items.isEmpty())
        return std::nullopt;
    // A missing id becomes an empty string here, so missing, empty and blank ids all leave by the
    // same exit.
    const QString first = items.first().batchId.value_or(QString()).trimmed();
    if (first.isEmpty())
        return std::nullopt;
    for (qsizetype i = 1; i < items.size(); ++i) {
        // This compares an optional with a plain string: a missing id is unequal to any string, so
        // one later item without a batch id already gives none.
        if (items[i].batchId != first)
            return std::nullopt;
    }
    return first;
}

// A batch needs at least two items; a single file with a batch id is still titled by its file
// name.
template <typename Item>
bool isBatchOf(const QList<Item> &items)
{
    return items.size() > 1 && commonBatchId(items).has_value();
}

template <typename Item>
std::optional<QString> folderNameOf(const QList<Item> &items)
{
    if (!isBatchOf(items))
        return std::nullopt;
    static const QRegularExpression separator(QStringLiteral("[/\\\\]"));
    QSet<QString> folders;
    for (const Item &item : items) {
        const QString path = item.relativePath.value_or(QString()).trimmed();
        if (path.isEmpty())
            continue;
        // The part before the first slash or backslash: "docs/a.txt" gives "docs", "/docs/a.txt"
        // gives an empty part and is skipped, and a bare "a.txt" gives "a.txt" itself.
        const QString top = path.section(separator, 0, 0);
        if (!top.isEmpty())
            folders.insert(top);
    }
    if (folders.size() != 1)
        return std::nullopt;
    return *folders.cbegin();
}

template <typename Item>
QString titleOf(const QList<Item> &items)
{
    if (isBatchOf(items))
        return folderNameOf(items).value_or(QStringLiteral("%1 files").arg(items.size()));
    return items.isEmpty() ? QString() : items.first().fileName;
}

template <typename Item>
qint64 totalBytesOf(const QList<Item> &items)
{
    qint64 total = 0;
    for (const Item &item : items)
        total += item.fileSizeBytes;
    return total;
}

} // namespace

// The window's end is included: at 45'000 ms of age a device is still nearby, at 45'001 it is not.
// A sighting later than nowMs gives a negative age and counts as nearby.
bool isNearbyDiscoveredPeer(const DiscoveredPeer &peer, qint64 nowMs)
{
    return peer.lastSeenAtMs <= 0 || nowMs - peer.lastSeenAtMs <= kNearbyWindowMs;
}

// The prefixes keep the two kinds of key apart: batch id "7" gives "batch:7" and an item with own
// id "7" gives "single:7", so they cannot fall into one group.
QString syncGroupKey(const std::optional<QString> &batchId, const QString &ownId)
{
    const QString trimmed = batchId.value_or(QString()).trimmed();
    if (!trimmed.isEmpty())
        return QStringLiteral("batch:") + trimmed;
    return QStringLiteral("single:") + ownId;
}

// --- SyncDraftBundle ---

QStringList SyncDraftBundle::draftIds() const
{
    return idsOf(drafts);
}

std::optional<QString> SyncDraftBundle::batchId() const
{
    return commonBatchId(drafts);
}

bool SyncDraftBundle::isBatch() const
{
    return isBatchOf(drafts);
}

std::optional<QString> SyncDraftBundle::folderName() const
{
    return folderNameOf(drafts);
}

QString SyncDraftBundle::title() const
{
    return titleOf(drafts);
}

qint64 SyncDraftBundle::totalBytes() const
{
    return totalBytesOf(drafts);
}

bool SyncDraftBundle::isNativeShare() const
{
    // all_of is true for an empty list, so the answer relies on bundles holding at least one
    // draft.
    return std::all_of(drafts.cbegin(), drafts.cend(), [](const StagedLocalShare &draft) {
        return draft.ingress == LocalShareIngress::nativeShare;
    });
}

std::optional<QString> pendingNativeShareKey(const std::optional<PendingShareBundle> &bundle)
{
    if (!bundle)
        return std::nullopt;
    const QString batchId = bundle->batchId.value_or(QString()).trimmed();
    if (!batchId.isEmpty())
        return QStringLiteral("batch:") + batchId;
    // The ids are joined in bundle order, so "drafts:a,b" and "drafts:b,a" are different keys for
    // the same two drafts.
    return QStringLiteral("drafts:") + bundle->draftIds.join(QLatin1Char(','));
}

PendingShareBundle SyncDraftBundle::pendingShare() const
{
    return PendingShareBundle {batchId(), draftIds()};
}

// --- SyncIncomingApproval ---

QStringList SyncIncomingApproval::transferIds() const
{
    return idsOf(transfers);
}

std::optional<QString> SyncIncomingApproval::batchId() const
{
    return commonBatchId(transfers);
}

bool SyncIncomingApproval::isBatch() const
{
    return isBatchOf(transfers);
}

std::optional<QString> SyncIncomingApproval::folderName() const
{
    return folderNameOf(transfers);
}

QString SyncIncomingApproval::title() const
{
    return titleOf(transfers);
}

QString SyncIncomingApproval::sourceLabel() const
{
    return transfers.isEmpty() ? QString() : transfers.first().sourceLabel;
}

qint64 SyncIncomingApproval::totalBytes() const
{
    return totalBytesOf(transfers);
}

// --- SyncState ---

SyncState SyncState::copyWith(Changes changes) const
{
    // An engaged but empty list in changes clears the field, while nullopt keeps the old value.
    // Changes is taken by value so that its contents can be moved into the copy.
    SyncState copy = *this;
    if (changes.dashboard)
        copy.dashboard = std::move(*changes.dashboard);
    if (changes.snapshot)
        copy.snapshot = std::move(*changes.snapshot);
    if (changes.drafts)
        copy.drafts = std::move(*changes.drafts);
    if (changes.transfers)
        copy.transfers = std::move(*changes.transfers);
    return copy;
}

QList<FileTransferRecord> SyncState::incomingTransfers() const
{
    QList<FileTransferRecord> incoming;
    for (const FileTransferRecord &record : transfers) {
        if (record.direction == TransferDirection::incoming)
            incoming.append(record);
    }
    return incoming;
}

QList<SyncIncomingApproval> SyncState::incomingApprovals() const
{
    QList<SyncIncomingApproval> approvals;
    for (QList<FileTransferRecord> &group : groupItems(incomingTransfers())) {
        // One record in another phase withholds its whole group: a batch with two files waiting
        // and one downloading is not offered for approval.
        const bool waiting
            = std::all_of(group.cbegin(), group.cend(), [](const FileTransferRecord &record) {
                  return record.phase == TransferPhase::waitingForAccept;
              });
        if (waiting)
            approvals.append(SyncIncomingApproval {std::move(group)});
    }
    return approvals;
}

QSet<QString> SyncState::activeDraftIds() const
{
    QSet<QString> ids;
    for (const FileTransferRecord &record : transfers) {
        if (!record.localDraftId || record.direction != TransferDirection::outgoing)
            continue;
        // The switch names the phases without a default, so compilers that check enum switches can
        // point out a newly added phase that needs sorting here.
        switch (record.phase) {
        case TransferPhase::saved:
        case TransferPhase::rejected:
        case TransferPhase::failed:
            break;
        case TransferPhase::waitingForTarget:
        case TransferPhase::offered:
        case TransferPhase::waitingForAccept:
        case TransferPhase::preparing:
        case TransferPhase::sending:
        case TransferPhase::downloading:
        case TransferPhase::verifying:
        case TransferPhase::saving:
            // One running transfer is enough: a draft with a failed record and a sending one is
            // still active.
            ids.insert(*record.localDraftId);
            break;
        }
    }
    return ids;
}

QList<StagedLocalShare> SyncState::visibleDrafts() const
{
    const QSet<QString> active = activeDraftIds();
    QList<StagedLocalShare> visible;
    for (const StagedLocalShare &draft : drafts) {
        if (!active.contains(draft.draftId))
            visible.append(draft);
    }
    return visible;
}

QList<SyncDraftBundle> SyncState::visibleDraftBundles() const
{
    QList<SyncDraftBundle> bundles;
    // Grouping comes after filtering, so a batch of three with one file under way yields a bundle
    // of the remaining two.
    for (QList<StagedLocalShare> &group : groupItems(visibleDrafts()))
        bundles.append(SyncDraftBundle {std::move(group)});
    return bundles;
}

std::optional<SyncDraftBundle> SyncState::pendingNativeShareBundle() const
{
    for (const SyncDraftBundle &bundle : visibleDraftBundles()) {
        if (bundle.isNativeShare())
            return bundle;
    }
    return std::nullopt;
}

QList<DiscoveredPeer> SyncState::freshDiscoveredPeers(const Clock &clock) const
{
    // The time is read once, so the whole list is judged against the same moment.
    const qint64 nowMs = clock.nowMs();
    QList<DiscoveredPeer> fresh;
    for (const DiscoveredPeer &peer : dashboard.discoveredPeers) {
        if (isNearbyDiscoveredPeer(peer, nowMs))
            fresh.append(peer);
    }
    return fresh;
}

QList<DiscoveredPeer> SyncState::unpairedNearbyPeers(const Clock &clock) const
{
    QSet<QString> paired;
    for (const PairedPeer &peer : dashboard.peers)
        paired.insert(peer.identity.deviceId);
    QList<DiscoveredPeer> unpaired;
    for (const DiscoveredPeer &peer : freshDiscoveredPeers(clock)) {
        if (!paired.contains(peer.deviceId))
            unpaired.append(peer);
    }
    return unpaired;
}

} // namespace paxlume
