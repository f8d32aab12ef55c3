#pragma once

// The read-only snapshots through which the engine publishes its state. Lists are implicitly
// shared copies: a receiver's copy never changes the engine's.

#include "core/domain/entities/discovered_peer.h"
#include "core/domain/entities/sync_entities.h"
#include "core/domain/entities/sync_settings.h"

#include <QList>
#include <QStringList>

#include <optional>

namespace paxlume {

struct DashboardSnapshot {
    DeviceIdentity identity;
    bool isOnboarded = false;
    bool paused = false;
    bool startAtLogin = false;
    bool androidPersistentNotificationEnabled = false;
    bool dashboardActivationCompleted = false;
    QList<PairedPeer> peers;
    QList<DiscoveredPeer> discoveredPeers;
    QList<HistoryEntry> history;
    std::optional<QString> lastError;
    std::optional<qint64> lastSyncAt;
};

struct OnboardingSnapshot {
    bool isOnboarded = false;
    DeviceIdentity identity;
};

struct SettingsSnapshot {
    DeviceIdentity identity;
    bool paused = false;
    SyncSettings settings;
    QList<PairedPeer> peers;
    std::optional<QString> lastError;
};

struct PairingSnapshot {
    QList<PairedPeer> peers;
    QList<DiscoveredPeer> discoveredPeers;
    QList<PairingSession> incomingSessions; // latest expiry first
    QList<PairingSession> outgoingSessions; // latest expiry first
    std::optional<QString> lastError;

    // Orders sessions by descending expiresAtMs, as the snapshot holds them.
    static QList<PairingSession> orderedSessions(QList<PairingSession> sessions);
};

struct SyncStateSnapshot {
    QStringList connectedDeviceIds; // insertion order of the engine's connected set
    std::optional<qint64> lastSyncAt;
    bool paused = false;
    std::optional<ClipboardSyncEvent> pendingEvent;

    // Always the number of connected device ids.
    qint64 connectedPeers() const { return connectedDeviceIds.size(); }

    Json toJson() const;
};

struct AccountSnapshot {
    bool isLoggedIn = false;
    std::optional<QString> accountEmail;
    std::optional<QString> accountFingerprint;
    std::optional<AccountLinkTicket> accountLinkTicket;

    // Builds the snapshot; a ticket that has expired is left out.
    static AccountSnapshot make(bool isLoggedIn, std::optional<QString> accountEmail,
        std::optional<QString> accountFingerprint, std::optional<AccountLinkTicket> ticket,
        const Clock &clock = Clock::system());
};

// Drafts and transfers in the transfer store's order: newest first, at most 100 transfers.
struct FileTransferSnapshot {
    QList<StagedLocalShare> drafts;
    QList<FileTransferRecord> transfers;
};

} // namespace paxlume
