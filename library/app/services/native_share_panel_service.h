#pragma once

// Keeps the host's share panel ("Send with Paxlume") supplied with the paired devices that can
// receive files, over "paxlume/share_panel": it pushes a new list whenever the dashboard or the
// sync state changes ("updateFinderShareTargets") and answers the host's own request for it
// ("getFinderShareTargets"). The device the user picks does not come back here: the host queues
// the files for that device as pending share dispatches.

#include "channels/messenger.h"
#include "core/async/broadcast_stream.h"
#include "core/async/clock.h"
#include "core/domain/entities/sync_models.h"

#include <QCoroTask>
#include <QVariantMap>

#include <memory>

namespace paxlume {

class SyncRuntimeService;

// A discovered device counts as fresh for this long after it was last seen (or always, when it
// carries no sighting time).
inline constexpr qint64 kShareTargetFreshnessMs = 45'000;

// {"isOnboarded": bool, "targets": [{"deviceId", "displayName", "platform", "isConnected",
// "isReachable"}]}: the paired devices, connected first, then reachable, then by name.
QVariantMap shareTargetSnapshot(
    const DashboardSnapshot &dashboard, const SyncStateSnapshot &syncState, qint64 nowMs);

class NativeSharePanelService {
public:
    // Replaces the attached instance, if any, with a new one over `runtime`, answers the host's
    // calls and publishes the first snapshot. `runtime` must outlive the attachment (it lives
    // until the process ends).
    static QCoro::Task<void> attach(
        SyncRuntimeService &runtime, Messenger messenger, const Clock &clock = Clock::system());
    // Ends the attached instance's listening and answering; for the end of a test or process.
    static void detach();

    NativeSharePanelService(SyncRuntimeService &runtime, Messenger messenger, const Clock &clock);
    ~NativeSharePanelService();
    NativeSharePanelService(const NativeSharePanelService &) = delete;
    NativeSharePanelService &operator=(const NativeSharePanelService &) = delete;

    QVariantMap currentSnapshot() const;

private:
    static QCoro::Task<void> _publish(Messenger messenger, QVariantMap snapshot);
    void _start();

    SyncRuntimeService &_runtime;
    Messenger _messenger;
    const Clock &_clock;
    Subscription _dashboardListener;
    Subscription _syncStateListener;
};

} // namespace paxlume
