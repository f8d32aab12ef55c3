/*
 * Builds dashboard states as plain values, either from a repository snapshot or from an existing
 * state with another section.
 */
#include "features/dashboard/presentation/dashboard_state.h"

namespace paxlume {

DashboardState DashboardState::fromSnapshot(
    const DashboardSnapshot &snapshot, DashboardSection selectedSection)
{
    DashboardState state;
    // Copied field by field: a new field keeps its default until it is assigned here, whereas
    // copyWith takes it along by itself.
    state.identity = snapshot.identity;
    state.isOnboarded = snapshot.isOnboarded;
    state.paused = snapshot.paused;
    state.androidPersistentNotificationEnabled = snapshot.androidPersistentNotificationEnabled;
    state.dashboardActivationCompleted = snapshot.dashboardActivationCompleted;
    state.peers = snapshot.peers;
    state.discoveredPeers = snapshot.discoveredPeers;
    state.lastSyncAt = snapshot.lastSyncAt;
    state.lastError = snapshot.lastError;
    state.selectedSection = selectedSection;
    return state;
}

DashboardState DashboardState::copyWith(DashboardSection selectedSection) const
{
    DashboardState next = *this;
    next.selectedSection = selectedSection;
    return next;
}

} // namespace paxlume
