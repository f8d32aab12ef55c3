#include "host/network_monitor.h"

#include "host/host_log.h"

#include <QNetworkInformation>
#include <QPointer>
#include <QTimer>

namespace paxlume::host {

namespace {

bool isReachable(QNetworkInformation::Reachability reachability)
{
    switch (reachability) {
    case QNetworkInformation::Reachability::Disconnected:
        return false;
    case QNetworkInformation::Reachability::Unknown:
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site:
    case QNetworkInformation::Reachability::Online:
        return true;
    }
    return true;
}

} // namespace

void SystemReachabilitySource::start()
{
    // Loaded once per process; later calls find it loaded.
    QNetworkInformation *information = nullptr;
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        information = QNetworkInformation::instance();
    if (!information) {
        qCWarning(lcHost) << "Paxlume network monitor: no reachability backend (NetworkManager "
                             "or GLib); only the first network event is sent.";
        QTimer::singleShot(0, this, [this] { Q_EMIT reachabilityChanged(true); });
        return;
    }
    qCDebug(lcHost) << "Paxlume network monitor uses the" << information->backendName()
                    << "backend.";
    connect(information, &QNetworkInformation::reachabilityChanged, this,
        [this](QNetworkInformation::Reachability reachability) {
            Q_EMIT reachabilityChanged(isReachable(reachability));
        });
    QTimer::singleShot(0, this, [this, information] {
        Q_EMIT reachabilityChanged(isReachable(information->reachability()));
    });
}

NetworkMonitor::NetworkMonitor(
    SourceFactory factory, std::function<std::optional<EventSink>()> listener, QObject *parent)
    : QObject(parent)
    , _factory(std::move(factory))
    , _listener(std::move(listener))
{
}

NetworkMonitor::~NetworkMonitor() = default;

NetworkMonitor::SourceFactory NetworkMonitor::systemSource()
{
    return [] { return std::make_unique<SystemReachabilitySource>(); };
}

void NetworkMonitor::startMonitoringIfNeeded()
{
    if (_source)
        return;
    _source = _factory();
    connect(_source.get(), &ReachabilitySource::reachabilityChanged, this,
        &NetworkMonitor::_onReachability);
    _source->start();
}

void NetworkMonitor::stopMonitoring()
{
    _source.reset();
    _lastReachable.reset();
}

void NetworkMonitor::_onReachability(bool reachable)
{
    if (_lastReachable == reachable)
        return;
    _lastReachable = reachable;
    if (const auto sink = _listener())
        sink->success(QStringLiteral("changed"));
}

} // namespace paxlume::host
