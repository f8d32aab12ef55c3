/*
 * Builds the list of share targets from the runtime's dashboard and sync state and sends it to the
 * host. The attached instance sits in a process-wide slot: attach fills it, starts the listening
 * and then publishes a first list, while detach empties it. From then on a change of either
 * snapshot publishes the whole list anew, and a request from the host is answered with a list
 * computed at that moment.
 */
#include "app/services/native_share_panel_service.h"

#include "channels/channel_errors.h"
#include "contract/host_channels.h"
#include "core/async/spawn.h"
#include "core/logging.h"
#include "core/services/sync_runtime_service.h"

#include <QSet>

#include <algorithm>

namespace paxlume {

namespace {

std::unique_ptr<NativeSharePanelService> &attachedSlot()
{
    static std::unique_ptr<NativeSharePanelService> slot;
    return slot;
}

// The peer pointer refers into the dashboard's own list, so a Target must not outlive that
// snapshot.
struct Target {
    const PairedPeer *peer;
    bool isConnected;
    bool isReachable;
};

} // namespace

QVariantMap shareTargetSnapshot(
    const DashboardSnapshot &dashboard, const SyncStateSnapshot &syncState, qint64 nowMs)
{
    QSet<QString> freshDiscovered;
    for (const DiscoveredPeer &peer : dashboard.discoveredPeers) {
        // With nowMs at 100000, a device last seen at 55000 is exactly 45000 ms old and still
        // fresh, while one seen at 54999 is not. A sighting time later than nowMs gives a negative
        // age and also counts as fresh.
        if (peer.lastSeenAtMs <= 0 || nowMs - peer.lastSeenAtMs <= kShareTargetFreshnessMs)
            freshDiscovered.insert(peer.deviceId);
    }
    const QSet<QString> connected(
        syncState.connectedDeviceIds.cbegin(), syncState.connectedDeviceIds.cend());

    std::vector<Target> targets;
    for (const PairedPeer &peer : dashboard.peers) {
        const bool isConnected = connected.contains(peer.identity.deviceId);
        // A live connection is enough to be reachable, even when discovery has no fresh sighting
        // of the device.
        targets.push_back(
            {&peer, isConnected, isConnected || freshDiscovered.contains(peer.identity.deviceId)});
    }
    // A connected "Zed" comes before a reachable "amy", and she before an unreachable "Bob". Names
    // compare without regard to case, and devices equal on all three keys keep the dashboard's
    // order because the sort is stable.
    std::stable_sort(targets.begin(), targets.end(), [](const Target &a, const Target &b) {
        if (a.isConnected != b.isConnected)
            return a.isConnected;
        if (a.isReachable != b.isReachable)
            return a.isReachable;
        return a.peer->identity.displayName.toLower() < b.peer->identity.displayName.toLower();
    });

    QVariantList list;
    for (const Target &target : targets) {
        list.append(QVariantMap {
            {share_panel_channel::kDeviceId, target.peer->identity.deviceId},
            {share_panel_channel::kDisplayName, target.peer->identity.displayName},
            {share_panel_channel::kPlatform, target.peer->identity.platform},
            {share_panel_channel::kIsConnected, target.isConnected},
            {share_panel_channel::kIsReachable, target.isReachable},
        });
    }
    return {{share_panel_channel::kIsOnboarded, dashboard.isOnboarded},
        {share_panel_channel::kTargets, list}};
}

QCoro::Task<void> NativeSharePanelService::attach(
    SyncRuntimeService &runtime, Messenger messenger, const Clock &clock)
{
    // The old instance's destructor resets the channel's handler, so it has to run before _start
    // installs the new one.
    detach();
    attachedSlot() = std::make_unique<NativeSharePanelService>(runtime, messenger, clock);
    attachedSlot()->_start();
    // The snapshot is computed before the call goes out and _publish is static, so the wait
    // touches no member of the instance, which may be detached meanwhile.
    co_await _publish(std::move(messenger), attachedSlot()->currentSnapshot());
}

void NativeSharePanelService::detach()
{
    attachedSlot().reset();
}

NativeSharePanelService::NativeSharePanelService(
    SyncRuntimeService &runtime, Messenger messenger, const Clock &clock)
    : _runtime(runtime)
    , _messenger(std::move(messenger))
    , _clock(clock)
{
}

NativeSharePanelService::~NativeSharePanelService()
{
    // Replaces the handler that captured this, which would otherwise be left with a dangling
    // pointer.
    _messenger.setMethodHandler(channel::kSharePanel, {});
}

QVariantMap NativeSharePanelService::currentSnapshot() const
{
    return shareTargetSnapshot(
        _runtime.currentDashboard(), _runtime.currentSyncState(), _clock.nowMs());
}

void NativeSharePanelService::_start()
{
    _messenger.setMethodHandler(channel::kSharePanel, [this](MethodCall call, MethodReply reply) {
        if (call.method == share_panel_channel::kGetFinderShareTargets) {
            reply.success(currentSnapshot());
            return;
        }
        qCDebug(lcShell).noquote()
            << QStringLiteral("Paxlume Unknown native share panel method: ") + call.method;
        reply.notImplemented();
    });
    // The spawned task gets its own messenger and snapshot, so it may finish after the instance is
    // gone.
    auto publish = [this] {
        spawn(_publish(_messenger, currentSnapshot()), QStringLiteral("publish share targets"));
    };
    // The subscriptions are kept as members because dropping one cancels it; they also end the
    // listening when the instance is destroyed.
    _dashboardListener = _runtime.watchDashboard().listen([publish](const auto &) { publish(); });
    _syncStateListener = _runtime.watchSyncState().listen([publish](const auto &) { publish(); });
}

QCoro::Task<void> NativeSharePanelService::_publish(Messenger messenger, QVariantMap snapshot)
{
    // Both failures are swallowed without a log line, and the list is not sent again until the
    // next change or attach.
    try {
        co_await messenger.invokeMethod(
            channel::kSharePanel, share_panel_channel::kUpdateFinderShareTargets, snapshot);
    } catch (const MissingChannelException &) {
    } catch (const PlatformException &) {
    }
}

} // namespace paxlume
