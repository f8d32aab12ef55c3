#include "host/network_monitor.h"

#include "contract/host_channels.h"
#include "host/host_log.h"

#include <QNetworkInformation>
#include <QPointer>
#include <QTimer>

// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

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

bool isReachable(GNetworkConnectivity connectivity)
{
    // As Qt's own GLib backend reads it: LOCAL means no route beyond this host's networks.
    return connectivity != G_NETWORK_CONNECTIVITY_LOCAL;
}

} // namespace

SystemReachabilitySource::~SystemReachabilitySource()
{
    if (_glibHandler != 0)
        g_signal_handler_disconnect(g_network_monitor_get_default(), _glibHandler);
}

void SystemReachabilitySource::_startGlib()
{
    // GLib's monitor is a process-wide singleton that GIO owns.
    GNetworkMonitor *monitor = g_network_monitor_get_default();
    _glibHandler = g_signal_connect(monitor, "network-changed",
        G_CALLBACK(+[](GNetworkMonitor *changed, gboolean, gpointer source) {
            Q_EMIT static_cast<SystemReachabilitySource *>(source)->reachabilityChanged(
                isReachable(g_network_monitor_get_connectivity(changed)));
        }),
        this);
    QTimer::singleShot(0, this, [this, monitor] {
        Q_EMIT reachabilityChanged(isReachable(g_network_monitor_get_connectivity(monitor)));
    });
}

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
    if (information->backendName() == u"glib") {
        // Qt's GLib backend waits for connectivity notifications that GLib's netlink monitor
        // (used where NetworkManager is absent) does not send, so it never sees a route come or
        // go; GLib's own "network-changed" does.
        _startGlib();
        return;
    }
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
        sink->success(network_channel::kChangedEvent);
}

} // namespace paxlume::host
