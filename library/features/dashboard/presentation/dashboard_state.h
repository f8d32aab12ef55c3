#pragma once

// What the dashboard shows: the values of the dashboard snapshot it was built from (all but the
// clipboard history and the start-at-login flag) and the selected section.

#include "features/dashboard/presentation/dashboard_section.h"

#include "core/domain/entities/sync_models.h"

#include <QList>
#include <QString>

#include <optional>

namespace paxlume {

struct DashboardState {
    DeviceIdentity identity;
    bool isOnboarded = false;
    bool paused = false;
    bool androidPersistentNotificationEnabled = false;
    bool dashboardActivationCompleted = false;
    QList<PairedPeer> peers;
    QList<DiscoveredPeer> discoveredPeers;
    std::optional<qint64> lastSyncAt;
    std::optional<QString> lastError;
    DashboardSection selectedSection = DashboardSection::sync;

    static DashboardState fromSnapshot(const DashboardSnapshot &snapshot,
        DashboardSection selectedSection = DashboardSection::sync);
    // Every snapshot value kept, the section replaced.
    DashboardState copyWith(DashboardSection selectedSection) const;
};

} // namespace paxlume
