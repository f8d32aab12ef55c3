#pragma once

// Discovery: advertises this device by DNS-SD with its identity in TXT attributes, browses for
// the other devices of the system and lists a seen device only after the engine verified it
// (a pinned GET /identity must answer the advertised device id).
//
// Advertised service: type "_paxlume._tcp", instance "Paxlume-<displayName>", port = the
// HTTPS peer API port, TXT did, name, fp, pf, ip4, afp (all text; ip4 and afp "" when none).

#include "core/async/alive_guard.h"
#include "core/async/broadcast_stream.h"
#include "core/async/clock.h"
#include "core/async/generation.h"
#include "core/async/scheduler.h"
#include "core/async/serial_queue.h"
#include "core/domain/entities/discovered_peer.h"
#include "core/services/dns_sd/dns_sd_backend.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace paxlume {

inline constexpr auto kDiscoveryServiceType = "_paxlume._tcp";
inline constexpr auto kDiscoveryInstancePrefix = "Paxlume-";
// Each TXT entry ("key=value" in UTF-8) is kept within this many bytes by shortening its value.
inline constexpr qsizetype kDiscoveryTxtEntryMaxBytes = 511;
// Bursts of network-change events cause at most one check of the preferred IPv4 per window.
inline constexpr qint64 kDiscoveryRestartCheckWindowMs = 1500;
// A verification that failed (a busy or slow device answers after the client's time-out) is
// tried again while the service stays announced: after 2 s, then twice as long each time, at
// most this many times before the service's next event.
inline constexpr qint64 kDiscoveryVerificationRetryFirstDelayMs = 2000;
inline constexpr int kDiscoveryVerificationRetries = 5;

// The service this device advertises.
DnsSdService buildDiscoveryAdvertisedService(const QString &deviceId, const QString &displayName,
    const QString &certFingerprint, const QString &platform,
    const std::optional<QString> &accountFingerprint, const QString &ipv4, quint16 port);

// What a resolved (or updated) service says about a peer, given the entry the list holds for it.
// Without candidate hosts `peer` is final: the known peer, unchanged and seen again. With them,
// `peer` carries the advertised values and must be verified at each host in turn (its host is the
// first); a peer that announces a new address, name, fingerprint, platform or port is verified
// again.
struct DiscoveredPeerUpdate {
    DiscoveredPeer peer;
    QStringList candidateHosts;
};

// None when the service is to be ignored: it carries no device id or ours, or every candidate
// host is this device. `previous` is the listed peer with the service's device id, if any.
std::optional<DiscoveredPeerUpdate> discoveredPeerUpdate(const DnsSdService &service,
    const std::optional<DiscoveredPeer> &previous, const QString &ownDeviceId,
    const QString &ownIpv4, qint64 nowMs);

class DiscoveryService {
public:
    // Gives the verified peer, or none when the device was not confirmed at the candidate's
    // host. Never fails. A verified peer keeps the candidate's deviceId, host and port.
    using VerifyDiscoveredPeer
        = std::function<QCoro::Task<std::optional<DiscoveredPeer>>(DiscoveredPeer)>;

    struct Dependencies {
        DnsSdBackend *backend = nullptr; // must outlive the service
        // The host's network-change events (NetworkPlatformBridge::changes()); a default
        // stream never delivers.
        Stream<Unit> networkChanges;
        // The machine's preferred private IPv4 address, or none.
        std::function<std::optional<QString>()> preferredIpv4;
        const Clock *clock = &Clock::system();
        // Times the retries of failed verifications; none, no retries. Must outlive the service.
        Scheduler *scheduler = nullptr;
        quint16 apiPort;

        Dependencies();
    };

    DiscoveryService(QString deviceId, QString displayName, QString certFingerprint,
        QString platform, std::optional<QString> accountFingerprint,
        VerifyDiscoveredPeer verifyDiscoveredPeer, Dependencies dependencies);
    ~DiscoveryService();
    DiscoveryService(const DiscoveryService &) = delete;
    DiscoveryService &operator=(const DiscoveryService &) = delete;

    // Queued: stop advertising and browsing, read the preferred IPv4, advertise and browse with
    // it, (re)start the network monitor. Fails when advertising or browsing cannot start.
    QCoro::Task<void> start();
    // Queued: restart advertising and browsing with a freshly read IPv4.
    QCoro::Task<void> refresh();
    // Queued: stop the network monitor, advertising and browsing.
    QCoro::Task<void> stop();
    // stop(), then the peer stream closes. Safe to call twice.
    QCoro::Task<void> dispose();

    // Every published list, sorted by display name; a listener that joins later gets only
    // later lists.
    Stream<QList<DiscoveredPeer>> peersStream() const { return _peersController.stream(); }
    // The verified peers sorted by display name (UTF-16 code-unit order).
    QList<DiscoveredPeer> currentPeers() const;
    QString advertisedIpv4() const { return _advertisedIpv4; }

private:
    using Operation = QCoro::Task<void> (DiscoveryService::*)();

    QCoro::Task<void> _enqueue(Operation operation);
    static QCoro::Task<void> _runIfAlive(
        AliveGuard::Token alive, DiscoveryService *self, Operation operation);
    QCoro::Task<void> _startOperation();
    QCoro::Task<void> _refreshOperation();
    QCoro::Task<void> _stopOperation();
    QCoro::Task<void> _startDiscoverySession(QString ipv4);
    QCoro::Task<void> _stopDiscoverySession();
    QString _readPreferredIpv4() const;
    void _startNetworkMonitor();
    void _onNetworkChangeStreamFailed(std::exception_ptr failure);
    QCoro::Task<void> _restartDiscoveryIfNetworkChanged();
    void _onDiscoveryEvent(const DnsSdEvent &event);
    QCoro::Task<void> _upsertPeer(DnsSdService service, Generation::Stamp session);
    QCoro::Task<void> _verifyPeer(DnsSdService service, DiscoveredPeerUpdate update, bool wasKnown,
        Generation::Stamp session);
    void _retryVerification(
        const QString &deviceId, DnsSdService service, Generation::Stamp session);
    void _removePeer(const DnsSdService &service);
    void _clearPeers();
    void _publish();

    const QString _deviceId;
    const QString _displayName;
    const QString _certFingerprint;
    const QString _platform;
    const std::optional<QString> _accountFingerprint;
    VerifyDiscoveredPeer _verifyDiscoveredPeer;
    Dependencies _dependencies;

    QMap<QString, DiscoveredPeer> _peers;
    // Services whose last verification failed, by device id, with the timer of the next try.
    struct VerificationRetry {
        int failures = 0;
        TimerHandle timer;
    };
    std::map<QString, VerificationRetry> _verificationRetries;
    Broadcaster<QList<DiscoveredPeer>> _peersController;
    std::unique_ptr<DnsSdAdvertiser> _advertiser;
    std::unique_ptr<DnsSdBrowser> _browser;
    Subscription _networkListener;
    SerialQueue _operationChain;
    QString _advertisedIpv4;
    bool _restartInProgress = false;
    std::optional<qint64> _lastRestartCheckAtMs; // none: the first check always runs
    // Advanced when a discovery session ends; an upsert that outlives its session is dropped.
    Generation _session;
    AliveGuard _aliveGuard; // declared last: tokens die first
};

} // namespace paxlume
