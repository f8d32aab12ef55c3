#pragma once

// Discovery: advertises this device by DNS-SD with its identity in TXT attributes, browses for
// the other devices of the system and lists a seen device only after the engine verified it
// (a pinned GET /identity must answer the advertised device id).
//
// Advertised service: type "_paxlume._tcp", instance "Paxlume-<displayName>", port = the
// HTTPS peer API port, TXT did, name, fp, pf, ip4, afp (all text; ip4 and afp "" when none).

#include "core/domain/clock.h"
#include "core/domain/entities/discovered_peer.h"
#include "core/services/dns_sd_backend.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

inline constexpr auto kDiscoveryServiceType = "_paxlume._tcp";
inline constexpr auto kDiscoveryInstancePrefix = "Paxlume-";
inline constexpr quint16 kDiscoveryDefaultApiPort = 49876;
// Each TXT entry ("key=value" in UTF-8) is kept within this many bytes by shortening its value.
inline constexpr qsizetype kDiscoveryTxtEntryMaxBytes = 511;
// Bursts of network-change events cause at most one check of the preferred IPv4 per window.
inline constexpr qint64 kDiscoveryRestartCheckWindowMs = 1500;

// A diagnostics record as discovery produces it; the engine forwards it to the diagnostics
// service (when one exists). Error records carry the failure's text in `error`.
struct DiscoveryDiagnostic {
    QString kind;
    QString message;
    QString level;
    QVariantMap context;
    std::optional<QString> error;
};

// The host's network-change events. listen() returns a handle; events reach the handler on a
// later loop turn until the handle is destroyed. A failure of the event source reaches onError
// and listening goes on.
class NetworkChangeSource {
public:
    class Subscription {
    public:
        virtual ~Subscription() = default;
    };

    virtual ~NetworkChangeSource() = default;
    virtual std::unique_ptr<Subscription> listen(
        std::function<void()> onChange, std::function<void(const QString &error)> onError)
        = 0;
};

// Candidate hosts for verifying a discovered device: the previous host of this peer (when
// known), the advertised host, the TXT IPv4; each sanitised, kept only when usable and new;
// at most three.
QStringList buildDiscoveryCandidateHosts(const QString &advertisedHost, const QString &txtIpv4,
    const std::optional<QString> &previousHost);

// The service this device advertises.
DnsSdService buildDiscoveryAdvertisedService(const QString &deviceId, const QString &displayName,
    const QString &certFingerprint, const QString &platform,
    const std::optional<QString> &accountFingerprint, const QString &ipv4, quint16 port);

namespace discovery_detail {

// Runs operations one after another; each waiter resumes on a later loop turn.
class SerialGate : public QObject {
public:
    struct Awaiter {
        SerialGate *gate;
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> waiter);
        void await_resume() const noexcept { }
    };
    class Turn {
    public:
        explicit Turn(SerialGate &gate)
            : _gate(&gate)
        {
        }
        ~Turn() { _gate->release(); }
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;

    private:
        SerialGate *_gate;
    };

    Awaiter acquire() { return Awaiter {this}; }

private:
    void release();

    bool _busy = false;
    std::deque<std::coroutine_handle<>> _waiting;
};

} // namespace discovery_detail

class DiscoveryService : public QObject {
    Q_OBJECT

public:
    // Gives the verified peer, or none when the device was not confirmed at the candidate's
    // host. Never fails. A verified peer keeps the candidate's deviceId, host and port.
    using VerifyDiscoveredPeer
        = std::function<QCoro::Task<std::optional<DiscoveredPeer>>(DiscoveredPeer)>;
    // The machine's preferred private IPv4 address, or none.
    using PreferredIpv4 = std::function<QCoro::Task<std::optional<QString>>()>;
    using RecordDiagnostic = std::function<void(const DiscoveryDiagnostic &)>;

    struct Dependencies {
        DnsSdBackend *backend = nullptr;
        PreferredIpv4 preferredIpv4;
        NetworkChangeSource *networkChanges = nullptr; // none: no network monitor
        RecordDiagnostic recordDiagnostic; // empty: nothing recorded
        const Clock *clock = &Clock::system();
        quint16 apiPort = kDiscoveryDefaultApiPort;
    };

    DiscoveryService(QString deviceId, QString displayName, QString certFingerprint,
        QString platform, std::optional<QString> accountFingerprint,
        VerifyDiscoveredPeer verifyDiscoveredPeer, Dependencies dependencies,
        QObject *parent = nullptr);
    ~DiscoveryService() override;

    // Queued: stop advertising and browsing, read the preferred IPv4, advertise and browse with
    // it, (re)start the network monitor. Fails when advertising or browsing cannot start.
    QCoro::Task<> start();
    // Queued: restart advertising and browsing with a freshly read IPv4.
    QCoro::Task<> refresh();
    // Queued: stop the network monitor, advertising and browsing.
    QCoro::Task<> stop();
    // stop(), then the peer stream closes. Safe to call twice.
    QCoro::Task<> dispose();

    // The verified peers sorted by display name (UTF-16 code-unit order).
    QList<DiscoveredPeer> currentPeers() const;
    bool isPeersStreamClosed() const { return _peersStreamClosed; }
    QString advertisedIpv4() const { return _advertisedIpv4; }

Q_SIGNALS:
    // The peer stream: every published list, sorted by display name, delivered on a later loop
    // turn in order; a listener that connects later gets only later lists.
    void peersPublished(const QList<paxlume::DiscoveredPeer> &peers);
    // The peer stream closed; delivered after every list published before.
    void peersStreamClosed();

private:
    QCoro::Task<> _startOperation();
    QCoro::Task<> _refreshOperation();
    QCoro::Task<> _stopOperation();
    QCoro::Task<> _startDiscoverySession(QString ipv4);
    QCoro::Task<> _stopDiscoverySession();
    QCoro::Task<QString> _readPreferredIpv4();
    void _startNetworkMonitor();
    void _onNetworkChange();
    void _onNetworkChangeStreamFailed(const QString &error);
    QCoro::Task<> _restartDiscoveryIfNetworkChanged();
    void _onDiscoveryEvent(const DnsSdEvent &event);
    QCoro::Task<> _upsertPeer(DnsSdService service, quint64 session);
    void _removePeer(const DnsSdService &service);
    void _clearPeers();
    bool _looksLikeSelf(const QString &deviceId, const QString &host) const;
    void _publish();
    void _record(DiscoveryDiagnostic diagnostic) const;

    const QString _deviceId;
    const QString _displayName;
    const QString _certFingerprint;
    const QString _platform;
    const std::optional<QString> _accountFingerprint;
    VerifyDiscoveredPeer _verifyDiscoveredPeer;
    Dependencies _dependencies;

    QMap<QString, DiscoveredPeer> _peers;
    std::unique_ptr<DnsSdAdvertiser> _advertiser;
    std::unique_ptr<DnsSdBrowser> _browser;
    std::unique_ptr<NetworkChangeSource::Subscription> _networkListener;
    discovery_detail::SerialGate _operationChain;
    QString _advertisedIpv4;
    bool _restartInProgress = false;
    std::optional<qint64> _lastRestartCheckAtMs;
    // Counts discovery sessions; an upsert that outlives its session is dropped.
    quint64 _session = 0;
    bool _peersStreamClosed = false;
};

} // namespace paxlume

Q_DECLARE_METATYPE(paxlume::DiscoveredPeer)
