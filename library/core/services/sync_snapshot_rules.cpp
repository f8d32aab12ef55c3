/*
 * Compares snapshots field by field to decide whether a stream has something new to publish. Small
 * helpers compare one record each, sameList applies them along a list, and the snapshot functions
 * at the end join these results with their own plain fields. Nearly all fields are listed by hand,
 * so a field added to a compared type counts as unchanged until it is added here. The functions
 * keep no state and change nothing.
 */
#include "core/services/sync_snapshot_rules.h"

namespace paxlume::snapshot_rules {
namespace {

// The same list object, or equal lengths and `same` at every index.
template <typename T, typename Same>
bool sameList(const QList<T> &a, const QList<T> &b, Same same)
{
    // QList shares its data between copies until one is modified, so an untouched copy is
    // recognized here without walking its elements.
    if (a.isSharedWith(b))
        return true;
    // Equal lengths are also what makes b.at(index) valid in the loop, which is bounded by the
    // size of a alone.
    if (a.size() != b.size())
        return false;
    // Stops at the first difference. For two empty lists the loop does not run and they count as
    // the same.
    for (qsizetype index = 0; index < a.size(); ++index) {
        if (!same(a.at(index), b.at(index)))
            return false;
    }
    return true;
}

// The dashboard, settings and pairing rules all reach this through samePairedPeers, so one more
// field compared here makes all three streams publish more often.
bool samePairedPeer(const PairedPeer &a, const PairedPeer &b)
{
    return sameIdentity(a.identity, b.identity);
}

// Unlike for a paired peer, host and port count here: a discovered device that turns up on another
// port is a change.
bool sameDiscoveredPeer(const DiscoveredPeer &a, const DiscoveredPeer &b)
{
    return a.deviceId == b.deviceId && a.displayName == b.displayName && a.host == b.host
        && a.port == b.port && a.certFingerprint == b.certFingerprint && a.platform == b.platform
        && a.accountFingerprint == b.accountFingerprint;
}

// The peer of a session is compared by the same identity rule as a paired peer, so a new display
// name makes the session differ.
bool sameSession(const PairingSession &a, const PairingSession &b)
{
    return a.sessionId == b.sessionId && a.code == b.code && a.createdAtMs == b.createdAtMs
        && a.expiresAtMs == b.expiresAtMs && sameIdentity(a.peer, b.peer);
}

// Spelled out field by field because one field is left out on purpose; a defaulted comparison
// would bring it back in.
bool sameDraft(const StagedLocalShare &a, const StagedLocalShare &b)
{
    return a.draftId == b.draftId && a.sourcePath == b.sourcePath && a.stagedPath == b.stagedPath
        && a.fileName == b.fileName && a.contentKind == b.contentKind && a.mimeType == b.mimeType
        && a.batchId == b.batchId && a.relativePath == b.relativePath
        && a.fileSizeBytes == b.fileSizeBytes && a.ingress == b.ingress
        && a.createdAtMs == b.createdAtMs;
}

// Progress and timing fields count, so a record going from 1000 to 2000 bytes transferred is a
// change even in the same phase. Nothing is throttled here; for served files the transfer
// coordinator limits how often progress reaches the store. The checksum counts too, unlike for a
// draft.
bool sameTransfer(const FileTransferRecord &a, const FileTransferRecord &b)
{
    return a.transferId == b.transferId && a.fileName == b.fileName
        && a.fileSizeBytes == b.fileSizeBytes && a.checksumSha256 == b.checksumSha256
        && a.sourceDeviceId == b.sourceDeviceId && a.sourceLabel == b.sourceLabel
        && a.targetDeviceId == b.targetDeviceId && a.targetLabel == b.targetLabel
        && a.direction == b.direction && a.phase == b.phase && a.createdAtMs == b.createdAtMs
        && a.updatedAtMs == b.updatedAtMs && a.contentKind == b.contentKind
        && a.localDraftId == b.localDraftId && a.stagedPath == b.stagedPath
        && a.savedPath == b.savedPath && a.failureMessage == b.failureMessage
        && a.mimeType == b.mimeType && a.batchId == b.batchId && a.relativePath == b.relativePath
        && a.bytesTransferred == b.bytesTransferred
        && a.progressStartedAtMs == b.progressStartedAtMs
        && a.lastProgressAtMs == b.lastProgressAtMs
        && a.smoothedBytesPerSec == b.smoothedBytesPerSec && a.etaMs == b.etaMs
        && a.prepareStartedAtMs == b.prepareStartedAtMs
        && a.verifyStartedAtMs == b.verifyStartedAtMs && a.saveStartedAtMs == b.saveStartedAtMs
        && a.directDownloadPort == b.directDownloadPort
        && a.directDownloadToken == b.directDownloadToken
        && a.directDownloadSecure == b.directDownloadSecure;
}

bool sameHistoryEntry(const HistoryEntry &a, const HistoryEntry &b)
{
    return a.eventId == b.eventId && a.text == b.text && a.sourceDeviceId == b.sourceDeviceId
        && a.sourceLabel == b.sourceLabel && a.createdAtMs == b.createdAtMs
        && a.direction == b.direction;
}

// Compares one chosen field of two optional values, so that a caller can ignore the rest of the
// object.
template <typename T, typename Field>
bool sameOptionalField(const std::optional<T> &a, const std::optional<T> &b, Field field)
{
    // With at least one side empty, the two are the same only if both are. This also guards the
    // dereferences below.
    if (!a || !b)
        return !a && !b;
    return field(*a) == field(*b);
}

} // namespace

// The basis of the peer, session, dashboard, onboarding and settings rules: a changed fingerprint
// or display name shows up in all of them.
bool sameIdentity(const DeviceIdentity &a, const DeviceIdentity &b)
{
    return a.deviceId == b.deviceId && a.displayName == b.displayName && a.platform == b.platform
        && a.certFingerprint == b.certFingerprint && a.accountFingerprint == b.accountFingerprint;
}

bool samePairedPeers(const QList<PairedPeer> &a, const QList<PairedPeer> &b)
{
    return sameList(a, b, samePairedPeer);
}

bool sameDiscoveredPeers(const QList<DiscoveredPeer> &a, const QList<DiscoveredPeer> &b)
{
    return sameList(a, b, sameDiscoveredPeer);
}

bool sameSessions(const QList<PairingSession> &a, const QList<PairingSession> &b)
{
    return sameList(a, b, sameSession);
}

bool sameDrafts(const QList<StagedLocalShare> &a, const QList<StagedLocalShare> &b)
{
    return sameList(a, b, sameDraft);
}

bool sameTransfers(const QList<FileTransferRecord> &a, const QList<FileTransferRecord> &b)
{
    return sameList(a, b, sameTransfer);
}

bool sameHistory(const QList<HistoryEntry> &a, const QList<HistoryEntry> &b)
{
    return sameList(a, b, sameHistoryEntry);
}

bool sameTicket(
    const std::optional<AccountLinkTicket> &a, const std::optional<AccountLinkTicket> &b)
{
    // A ticket that appears or goes away is a change, while two missing tickets are the same.
    if (!a || !b)
        return !a && !b;
    return a->sessionId == b->sessionId && a->secret == b->secret && a->host == b->host
        && a->deviceId == b->deviceId && a->displayName == b->displayName
        && a->platform == b->platform && a->certFingerprint == b->certFingerprint
        && a->createdAtMs == b->createdAtMs && a->expiresAtMs == b->expiresAtMs;
}

// The && chain stops at the first difference, so a changed flag spares the walk through the lists.
// lastSyncAt is part of it: a sync that alters nothing else still republishes the dashboard.
bool sameDashboard(const DashboardSnapshot &a, const DashboardSnapshot &b)
{
    return sameIdentity(a.identity, b.identity) && a.isOnboarded == b.isOnboarded
        && a.paused == b.paused && a.startAtLogin == b.startAtLogin
        && a.androidPersistentNotificationEnabled == b.androidPersistentNotificationEnabled
        && samePairedPeers(a.peers, b.peers)
        && sameDiscoveredPeers(a.discoveredPeers, b.discoveredPeers)
        && sameHistory(a.history, b.history) && a.lastError == b.lastError
        && a.lastSyncAt == b.lastSyncAt
        && a.dashboardActivationCompleted == b.dashboardActivationCompleted;
}

bool sameOnboarding(const OnboardingSnapshot &a, const OnboardingSnapshot &b)
{
    return a.isOnboarded == b.isOnboarded && sameIdentity(a.identity, b.identity);
}

// The settings go through the defaulted operator== of SyncSettings, so a setting added there is
// compared without an edit here.
bool sameSettings(const SettingsSnapshot &a, const SettingsSnapshot &b)
{
    return sameIdentity(a.identity, b.identity) && a.paused == b.paused && a.settings == b.settings
        && samePairedPeers(a.peers, b.peers) && a.lastError == b.lastError;
}

bool sameAccount(const AccountSnapshot &a, const AccountSnapshot &b)
{
    return a.isLoggedIn == b.isLoggedIn && a.accountEmail == b.accountEmail
        && a.accountFingerprint == b.accountFingerprint
        && sameTicket(a.accountLinkTicket, b.accountLinkTicket);
}

bool samePairing(const PairingSnapshot &a, const PairingSnapshot &b)
{
    return samePairedPeers(a.peers, b.peers)
        && sameDiscoveredPeers(a.discoveredPeers, b.discoveredPeers)
        && sameSessions(a.incomingSessions, b.incomingSessions)
        && sameSessions(a.outgoingSessions, b.outgoingSessions) && a.lastError == b.lastError;
}

bool sameSyncState(const SyncStateSnapshot &a, const SyncStateSnapshot &b)
{
    // The pending event counts by its id and its manual flag alone. If event e1 turns from
    // automatic to manual, the first sameOptionalField call gives true and the second false, so
    // the state is published; other changes under the same id are not.
    return a.connectedPeers() == b.connectedPeers() && a.lastSyncAt == b.lastSyncAt
        && a.paused == b.paused
        && sameOptionalField(a.pendingEvent, b.pendingEvent,
            [](const ClipboardSyncEvent &event) { return event.eventId; })
        && sameOptionalField(a.pendingEvent, b.pendingEvent,
            [](const ClipboardSyncEvent &event) { return event.isManual; })
        && a.connectedDeviceIds == b.connectedDeviceIds;
}

bool sameTransferSnapshot(const FileTransferSnapshot &a, const FileTransferSnapshot &b)
{
    // Drafts and transfers travel in one snapshot, so a change in either list republishes both.
    return sameDrafts(a.drafts, b.drafts) && sameTransfers(a.transfers, b.transfers);
}

} // namespace paxlume::snapshot_rules
