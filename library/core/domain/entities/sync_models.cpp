/*
 * Builds the derived parts of the published snapshots: session order, the sync state's JSON, and
 * an account state without an expired ticket.
 */
#include "core/domain/entities/sync_models.h"

#include <algorithm>

namespace paxlume {

QList<PairingSession> PairingSnapshot::orderedSessions(QList<PairingSession> sessions)
{
    std::stable_sort(
        sessions.begin(), sessions.end(), [](const PairingSession &a, const PairingSession &b) {
            // Expiries 100, 300, 200 become 300, 200, 100; the stable sort keeps equal ones in
            // their incoming order.
            return a.expiresAtMs > b.expiresAtMs;
        });
    return sessions;
}

Json SyncStateSnapshot::toJson() const
{
    Json object = Json::object();
    object["connectedPeers"] = connectedPeers();
    object["connectedDeviceIds"] = writeJsonValue(connectedDeviceIds);
    object["lastSyncAt"] = writeJsonValue(lastSyncAt);
    object["paused"] = paused;
    object["pendingEvent"] = writeJsonValue(pendingEvent);
    return object;
}

AccountSnapshot AccountSnapshot::make(bool isLoggedIn, std::optional<QString> accountEmail,
    std::optional<QString> accountFingerprint, std::optional<AccountLinkTicket> ticket,
    const Clock &clock)
{
    // Checked only at build time, so a kept ticket can expire inside the snapshot. One expiring
    // exactly now is kept.
    if (ticket && ticket->isExpired(clock))
        ticket.reset();
    return AccountSnapshot {
        isLoggedIn, std::move(accountEmail), std::move(accountFingerprint), std::move(ticket)};
}

} // namespace paxlume
