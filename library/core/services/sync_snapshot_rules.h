#pragma once

// When two snapshots count as the same: a snapshot stream republishes only a value that differs
// from the last one under these rules. Some fields are left out on purpose: paired peers compare
// by identity alone (an endpoint or token refresh republishes nothing), discovered peers without
// their last-seen time (a sighting republishes nothing), drafts without their checksum and the
// account-link ticket without its port. Every list rule takes a change of order as a change.

#include "core/domain/entities/discovered_peer.h"
#include "core/domain/entities/sync_models.h"

#include <QList>

#include <optional>

namespace paxlume::snapshot_rules {

bool sameIdentity(const DeviceIdentity &a, const DeviceIdentity &b);
bool samePairedPeers(const QList<PairedPeer> &a, const QList<PairedPeer> &b);
bool sameDiscoveredPeers(const QList<DiscoveredPeer> &a, const QList<DiscoveredPeer> &b);
bool sameSessions(const QList<PairingSession> &a, const QList<PairingSession> &b);
bool sameDrafts(const QList<StagedLocalShare> &a, const QList<StagedLocalShare> &b);
bool sameTransfers(const QList<FileTransferRecord> &a, const QList<FileTransferRecord> &b);
bool sameHistory(const QList<HistoryEntry> &a, const QList<HistoryEntry> &b);
bool sameTicket(
    const std::optional<AccountLinkTicket> &a, const std::optional<AccountLinkTicket> &b);

bool sameDashboard(const DashboardSnapshot &a, const DashboardSnapshot &b);
bool sameOnboarding(const OnboardingSnapshot &a, const OnboardingSnapshot &b);
bool sameSettings(const SettingsSnapshot &a, const SettingsSnapshot &b);
bool sameAccount(const AccountSnapshot &a, const AccountSnapshot &b);
bool samePairing(const PairingSnapshot &a, const PairingSnapshot &b);
bool sameSyncState(const SyncStateSnapshot &a, const SyncStateSnapshot &b);
bool sameTransferSnapshot(const FileTransferSnapshot &a, const FileTransferSnapshot &b);

} // namespace paxlume::snapshot_rules
