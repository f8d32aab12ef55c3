#pragma once

#include "core/async/shared_future.h"
#include "core/services/dns_sd/dns_sd_backend.h"

#include <QObject>
#include <QStringList>

#include <memory>

namespace paxlume::test {

class FakeDnsSdBackend;

// Records what discovery asks of the DNS-SD layer; events injected by a test reach the live
// browser's listener on a later loop turn, as the real backend delivers them.
class FakeDnsSdBrowser final : public DnsSdBrowser {
public:
    explicit FakeDnsSdBrowser(std::shared_ptr<FakeDnsSdBackend> backend)
        : _backend(std::move(backend))
    {
    }
    ~FakeDnsSdBrowser() override;

    void setListener(Listener listener) override { _listener = std::move(listener); }
    QCoro::Task<void> start() override;
    void resolve(const DnsSdService &service) override;
    QCoro::Task<void> stop() override;

    void deliver(const DnsSdEvent &event);

private:
    std::shared_ptr<FakeDnsSdBackend> _backend;
    Listener _listener;
    bool _running = false;
    QObject _context;
};

// Made with std::make_shared only: its advertisers and browsers share it, so each may outlive
// the test's own handle on it.
class FakeDnsSdBackend final : public DnsSdBackend,
                               public std::enable_shared_from_this<FakeDnsSdBackend> {
public:
    std::unique_ptr<DnsSdAdvertiser> createAdvertiser(DnsSdService service) override;
    std::unique_ptr<DnsSdBrowser> createBrowser(QString type) override;

    // Delivers an event to the browser that runs now (if any) on a later loop turn.
    void inject(DnsSdEventKind kind, const DnsSdService &service);

    // "advertise:<ip4>", "unadvertise", "browse", "unbrowse", in call order.
    QStringList log;
    QList<DnsSdService> advertised; // every service an advertiser started with
    QList<DnsSdService> resolveRequests;
    bool failAdvertising = false;
    // While set, advertising starts only once it completes.
    std::optional<SharedFuture<void>> advertisingHold;
    bool failBrowsing = false;
    FakeDnsSdBrowser *runningBrowser = nullptr;
    int liveAdvertisers = 0;
};

// A DNS-SD service of another device as the browser reports it.
DnsSdService makePeerService(const QString &deviceId, const QString &host, const QString &ipv4,
    const QString &name = QStringLiteral("Peer"), int port = 49876,
    const QString &fingerprint = QStringLiteral("ab12"),
    const QString &platform = QStringLiteral("Linux"), const QString &accountFingerprint = {});

} // namespace paxlume::test

namespace paxlume::test {

// One DNS-SD "network" in memory for several engines of one process: what one backend's
// advertiser publishes, the browsers of the other backends find and resolve, on later loop
// turns. Each backend stands for a host with its own loopback address (127.0.0.2 and up), which
// replaces the address in the services it publishes, so that engines on one machine reach each
// other's servers and do not mistake each other for themselves.
class FakeDnsSdBus : public std::enable_shared_from_this<FakeDnsSdBus> {
public:
    // A backend on this bus whose services announce `loopbackAddress`.
    std::shared_ptr<DnsSdBackend> backend(const QString &loopbackAddress);

    struct Member;
    struct Published {
        Member *owner;
        DnsSdService service;
    };
    void publish(Member *owner, DnsSdService service);
    void withdraw(Member *owner, const QString &name);
    void browserStarted(Member *member);
    void resolve(Member *member, const DnsSdService &service);
    void deliver(Member *member, DnsSdEventKind kind, const DnsSdService &service);

    QList<Member *> members;
    QList<Published> published;
};

} // namespace paxlume::test
