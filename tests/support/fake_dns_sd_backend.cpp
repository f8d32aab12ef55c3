/*
 * Simulates DNS-SD in memory in two forms: a recording backend whose events a test injects, and a
 * bus on which several backends find each other's services. Starting, stopping and event delivery
 * go through a zero-length timer, so their effects show on a later event loop turn. In the first
 * form, advertisers and browsers write to the log, lists and counters of the backend they share.
 * In the second, publishing or withdrawing an entry notifies the members other than its owner, and
 * a browser that starts later is told of the entries already there.
 */
#include "support/fake_dns_sd_backend.h"

#include <QTimer>

#include <QCoroTimer>

namespace paxlume::test {

namespace {

class FakeAdvertiser final : public DnsSdAdvertiser {
public:
    FakeAdvertiser(std::shared_ptr<FakeDnsSdBackend> backend, DnsSdService service)
        : _backend(std::move(backend))
        , _service(std::move(service))
    {
    }
    ~FakeAdvertiser() override
    {
        // An advertiser dropped while running gives its count back here, but "unadvertise" is
        // logged only by stop().
        if (_running)
            --_backend->liveAdvertisers;
    }

    QCoro::Task<void> start() override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (_backend->advertisingHold) {
            // A local copy keeps the future alive while this coroutine waits, even if the test
            // clears or replaces advertisingHold in the meantime.
            const SharedFuture<void> hold = *_backend->advertisingHold;
            co_await hold;
        }
        // Read after the hold, so a test can still decide on failure while the start is waiting. A
        // failed start leaves no log entry and no count.
        if (_backend->failAdvertising)
            throw DnsSdError("The Avahi daemon (avahi-daemon) is not running.");
        _backend->log.append(
            QStringLiteral("advertise:") + _service.txtValue(u"ip4").value_or(QString()));
        _backend->advertised.append(_service);
        _running = true;
        ++_backend->liveAdvertisers;
    }

    QCoro::Task<void> stop() override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        // Stopping twice, or after a failed start, changes nothing, so liveAdvertisers is not
        // lowered twice for one start.
        if (_running) {
            _running = false;
            --_backend->liveAdvertisers;
            _backend->log.append(QStringLiteral("unadvertise"));
        }
    }

private:
    std::shared_ptr<FakeDnsSdBackend> _backend;
    DnsSdService _service;
    bool _running = false;
};

} // namespace

FakeDnsSdBrowser::~FakeDnsSdBrowser()
{
    // Another browser may have started since and taken this pointer; clearing it without the check
    // would cut that one off from inject().
    if (_backend->runningBrowser == this)
        _backend->runningBrowser = nullptr;
}

QCoro::Task<void> FakeDnsSdBrowser::start()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (_backend->failBrowsing)
        throw DnsSdError("Avahi could not browse for services: Bad state");
    _running = true;
    _backend->runningBrowser = this;
    _backend->log.append(QStringLiteral("browse"));
}

void FakeDnsSdBrowser::resolve(const DnsSdService &service)
{
    // Only recorded: no answer follows by itself, so a test that wants one injects a resolved
    // event.
    _backend->resolveRequests.append(service);
}

QCoro::Task<void> FakeDnsSdBrowser::stop()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (_running) {
        _running = false;
        if (_backend->runningBrowser == this)
            _backend->runningBrowser = nullptr;
        _backend->log.append(QStringLiteral("unbrowse"));
    }
}

void FakeDnsSdBrowser::deliver(const DnsSdEvent &event)
{
    // The timer is bound to _context, a member of this browser, so destroying the browser cancels
    // the pending call that captured `this`. The running flag and listener are read when the timer
    // fires, so an event queued before stop() is dropped if the stop has taken effect by then.
    QTimer::singleShot(0, &_context, [this, event] {
        if (_running && _listener)
            _listener(event);
    });
}

std::unique_ptr<DnsSdAdvertiser> FakeDnsSdBackend::createAdvertiser(DnsSdService service)
{
    return std::make_unique<FakeAdvertiser>(shared_from_this(), std::move(service));
}

std::unique_ptr<DnsSdBrowser> FakeDnsSdBackend::createBrowser(QString)
{
    return std::make_unique<FakeDnsSdBrowser>(shared_from_this());
}

void FakeDnsSdBackend::inject(DnsSdEventKind kind, const DnsSdService &service)
{
    if (runningBrowser)
        runningBrowser->deliver({kind, service, {}});
}

DnsSdService makePeerService(const QString &deviceId, const QString &host, const QString &ipv4,
    const QString &name, int port, const QString &fingerprint, const QString &platform,
    const QString &accountFingerprint)
{
    DnsSdService service;
    service.name = QStringLiteral("Paxlume-") + name;
    service.type = QStringLiteral("_paxlume._tcp");
    service.domain = QStringLiteral("local");
    service.host = host;
    service.port = port;
    // Null and empty differ here: a null id leaves "did" out altogether, while an empty but
    // non-null id adds the entry with an empty value.
    if (!deviceId.isNull())
        service.txt.append({QStringLiteral("did"), deviceId});
    service.txt.append({QStringLiteral("name"), name});
    service.txt.append({QStringLiteral("fp"), fingerprint});
    service.txt.append({QStringLiteral("pf"), platform});
    service.txt.append({QStringLiteral("ip4"), ipv4});
    service.txt.append({QStringLiteral("afp"), accountFingerprint});
    return service;
}

} // namespace paxlume::test

namespace paxlume::test {

// One backend's host on the bus. Its backend and every advertiser and browser made by it share
// it, so any of them may outlive the others (a test may advertise through a temporary backend).
struct FakeDnsSdBus::Member {
    QString address;
    DnsSdBrowser::Listener listener; // set while the member's browser runs
    // Pending deliveries are bound to this object, so they are cancelled when the last holder of
    // the member lets go.
    QObject context;
};

namespace {

class BusAdvertiser final : public DnsSdAdvertiser {
public:
    BusAdvertiser(std::shared_ptr<FakeDnsSdBus> bus, std::shared_ptr<FakeDnsSdBus::Member> member,
        DnsSdService service)
        : _bus(std::move(bus))
        , _member(member)
        , _service(std::move(service))
    {
    }
    ~BusAdvertiser() override
    {
        // Runs before _member is released, while the raw pointer that identifies the owner in the
        // bus is still valid. If the backend went first and took the entry with it, withdraw()
        // finds no match and does nothing.
        if (_running)
            _bus->withdraw(_member.get(), _service.name);
    }
    QCoro::Task<void> start() override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        _running = true;
        _bus->publish(_member.get(), _service);
    }
    QCoro::Task<void> stop() override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        // The flag is cleared in the same step, so a second stop() or the destructor does not
        // withdraw again and remove another entry of the same name.
        if (std::exchange(_running, false))
            _bus->withdraw(_member.get(), _service.name);
    }

private:
    std::shared_ptr<FakeDnsSdBus> _bus;
    std::shared_ptr<FakeDnsSdBus::Member> _member;
    DnsSdService _service;
    bool _running = false;
};

class BusBrowser final : public DnsSdBrowser {
public:
    BusBrowser(std::shared_ptr<FakeDnsSdBus> bus, std::shared_ptr<FakeDnsSdBus::Member> member)
        : _bus(std::move(bus))
        , _member(member)
    {
    }
    // The member can outlive this browser through its backend or an advertiser, so the listener
    // has to be removed explicitly.
    ~BusBrowser() override { _member->listener = {}; }
    void setListener(Listener listener) override { _listener = std::move(listener); }
    QCoro::Task<void> start() override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        // The listener is copied at this point, so a later setListener() has no effect until the
        // next start. A member has room for one listener: a second browser started on the same
        // backend replaces the first one's.
        _member->listener = _listener;
        _bus->browserStarted(_member.get());
    }
    void resolve(const DnsSdService &service) override { _bus->resolve(_member.get(), service); }
    QCoro::Task<void> stop() override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        _member->listener = {};
    }

private:
    std::shared_ptr<FakeDnsSdBus> _bus;
    std::shared_ptr<FakeDnsSdBus::Member> _member;
    Listener _listener;
};

class BusBackend final : public DnsSdBackend {
public:
    BusBackend(std::shared_ptr<FakeDnsSdBus> bus, std::shared_ptr<FakeDnsSdBus::Member> member)
        : _bus(std::move(bus))
        , _member(std::move(member))
    {
        _bus->members.append(_member.get());
    }
    ~BusBackend() override
    {
        // The bus holds raw pointers that keep no member alive, so they are taken out while this
        // backend still holds its share. The other members get no lost event for entries removed
        // this way.
        _bus->members.removeAll(_member.get());
        _bus->published.removeIf(
            [this](const FakeDnsSdBus::Published &entry) { return entry.owner == _member.get(); });
    }
    std::unique_ptr<DnsSdAdvertiser> createAdvertiser(DnsSdService service) override
    {
        return std::make_unique<BusAdvertiser>(_bus, _member, std::move(service));
    }
    std::unique_ptr<DnsSdBrowser> createBrowser(QString) override
    {
        return std::make_unique<BusBrowser>(_bus, _member);
    }

private:
    std::shared_ptr<FakeDnsSdBus> _bus;
    std::shared_ptr<FakeDnsSdBus::Member> _member;
};

} // namespace

std::shared_ptr<DnsSdBackend> FakeDnsSdBus::backend(const QString &loopbackAddress)
{
    auto member = std::make_shared<Member>();
    member->address = loopbackAddress;
    return std::make_shared<BusBackend>(shared_from_this(), std::move(member));
}

void FakeDnsSdBus::publish(Member *owner, DnsSdService service)
{
    service.host = owner->address;
    for (DnsSdTxtEntry &entry : service.txt) {
        if (entry.key == QLatin1String("ip4"))
            entry.value = owner->address;
    }
    published.append({owner, service});
    for (Member *member : std::as_const(members)) {
        if (member != owner)
            deliver(member, DnsSdEventKind::found, service);
    }
}

void FakeDnsSdBus::withdraw(Member *owner, const QString &name)
{
    for (qsizetype index = 0; index < published.size(); ++index) {
        // A copy, because the entry is removed from the list before its service is sent out with
        // the lost events.
        const Published entry = published.at(index);
        if (entry.owner != owner || entry.service.name != name)
            continue;
        published.removeAt(index);
        for (Member *member : std::as_const(members)) {
            if (member != owner)
                deliver(member, DnsSdEventKind::lost, entry.service);
        }
        // One call removes one entry: a name published twice by the same owner needs two
        // withdrawals.
        return;
    }
}

void FakeDnsSdBus::browserStarted(Member *member)
{
    for (const Published &entry : std::as_const(published)) {
        if (entry.owner != member)
            deliver(member, DnsSdEventKind::found, entry.service);
    }
}

void FakeDnsSdBus::resolve(Member *member, const DnsSdService &service)
{
    for (const Published &entry : std::as_const(published)) {
        // Matching is by name alone, so if two other members publish the same name, the browser
        // gets a resolved event for each, with their own addresses.
        if (entry.owner != member && entry.service.name == service.name)
            deliver(member, DnsSdEventKind::resolved, entry.service);
    }
}

void FakeDnsSdBus::deliver(Member *member, DnsSdEventKind kind, const DnsSdService &service)
{
    // The listener is looked up when the timer fires, not when the event is queued. An event still
    // waiting when the browser stops is therefore dropped, and one queued before a restart reaches
    // the new listener.
    QTimer::singleShot(0, &member->context, [member, kind, service] {
        if (member->listener)
            member->listener({kind, service, {}});
    });
}

} // namespace paxlume::test
