#include "support/fake_dns_sd_backend.h"

#include <QTimer>

#include <QCoroTimer>

namespace paxlume::test {

namespace {

class FakeAdvertiser final : public DnsSdAdvertiser {
public:
    FakeAdvertiser(FakeDnsSdBackend &backend, DnsSdService service)
        : _backend(backend)
        , _service(std::move(service))
    {
    }
    ~FakeAdvertiser() override
    {
        if (_running)
            --_backend.liveAdvertisers;
    }

    QCoro::Task<> start() override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (_backend.advertisingHold) {
            const SharedFuture<void> hold = *_backend.advertisingHold;
            co_await hold;
        }
        if (_backend.failAdvertising)
            throw DnsSdError("The Avahi daemon (avahi-daemon) is not running.");
        _backend.log.append(
            QStringLiteral("advertise:") + _service.txtValue(u"ip4").value_or(QString()));
        _backend.advertised.append(_service);
        _running = true;
        ++_backend.liveAdvertisers;
    }

    QCoro::Task<> stop() override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (_running) {
            _running = false;
            --_backend.liveAdvertisers;
            _backend.log.append(QStringLiteral("unadvertise"));
        }
    }

private:
    FakeDnsSdBackend &_backend;
    DnsSdService _service;
    bool _running = false;
};

} // namespace

FakeDnsSdBrowser::~FakeDnsSdBrowser()
{
    if (_backend.runningBrowser == this)
        _backend.runningBrowser = nullptr;
}

QCoro::Task<> FakeDnsSdBrowser::start()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (_backend.failBrowsing)
        throw DnsSdError("Avahi could not browse for services: Bad state");
    _running = true;
    _backend.runningBrowser = this;
    _backend.log.append(QStringLiteral("browse"));
}

void FakeDnsSdBrowser::resolve(const DnsSdService &service)
{
    _backend.resolveRequests.append(service);
}

QCoro::Task<> FakeDnsSdBrowser::stop()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (_running) {
        _running = false;
        if (_backend.runningBrowser == this)
            _backend.runningBrowser = nullptr;
        _backend.log.append(QStringLiteral("unbrowse"));
    }
}

void FakeDnsSdBrowser::deliver(const DnsSdEvent &event)
{
    QTimer::singleShot(0, &_context, [this, event] {
        if (_running && _listener)
            _listener(event);
    });
}

std::unique_ptr<DnsSdAdvertiser> FakeDnsSdBackend::createAdvertiser(DnsSdService service)
{
    return std::make_unique<FakeAdvertiser>(*this, std::move(service));
}

std::unique_ptr<DnsSdBrowser> FakeDnsSdBackend::createBrowser(QString)
{
    return std::make_unique<FakeDnsSdBrowser>(*this);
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
