#pragma once

// The test host: one per network namespace of the multi-host harness. It reads one JSON command
// per line on standard input and writes one JSON event per line on standard output:
//
//   in:  {"id": 1, "cmd": "startDiscovery", "deviceId": "...", "displayName": "...", ...}
//   out: {"event": "reply", "id": 1, "ok": true, ...} or {"event": "reply", "id": 1,
//        "ok": false, "error": "..."}; unsolicited events such as {"event": "peers", ...}
//
// Commands: startPeer, setPairedPeers, startControlChannel, probeHealth, sendClipboard (the
// device, see host_peer.h); startDiscovery (starts the device first when startPeer did not),
// refreshDiscovery, stopDiscovery, disposeDiscovery, networkChanged, currentPeers,
// watchServices; quit; and the engine mode's commands (engine_driver.h). End of input disposes
// everything and exits. Only DNS-SD is refused outside a harness namespace: the device alone
// may run anywhere, for outside tools.

#include "core/async/alive_guard.h"
#include "core/async/scheduler.h"
#include "core/domain/json/json_codec.h"
#include "core/services/discovery_service.h"
#include "core/services/sync_network.h"
#include "engine_driver.h"
#include "host_peer.h"

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace paxlume::testhost {

class HostDriver : public QObject {
public:
    HostDriver();
    ~HostDriver() override;

    // Refuses (with a message) when not inside a harness namespace: DNS-SD must never reach a
    // real interface from a test.
    static bool insideTestNamespace(QString *reason);

    void start();

private:
    void _onInputReadable();
    void _handleLine(const QByteArray &line);
    QCoro::Task<void> _handleCommand(Json command);
    QCoro::Task<Json> _run(QString name, Json command);
    QCoro::Task<Json> _startDiscovery(Json command);
    QCoro::Task<std::optional<DiscoveredPeer>> _verify(DiscoveredPeer candidate);
    QCoro::Task<void> _shutDown();
    void _watchServices();
    void _emit(const Json &event);
    DnsSdBackend &_dnsSd();

    QSocketNotifier _input;
    QByteArray _pending;
    bool _quitting = false;
    std::unique_ptr<DnsSdBackend> _backend;
    Broadcaster<Unit> _networkChanges;
    QtScheduler _scheduler;
    HostPeer _peer;
    std::unique_ptr<DiscoveryService> _discovery;
    Subscription _peersListener;
    std::unique_ptr<DnsSdBrowser> _watch;
    EngineDriver _engine;
    AliveGuard _aliveGuard;
};

} // namespace paxlume::testhost
