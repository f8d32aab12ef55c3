#pragma once

// The host's side of "paxlume/network_events": one "changed" when the library starts listening
// and one per flip between reachable and not reachable afterwards. Nothing else of the network
// (interfaces, cost) is reported, and a switch between two working networks sends nothing.

#include "host/channel_registry.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume::host {

// Where reachability comes from. It reports the current value on a later turn after start(),
// then every change (repeats are allowed; the monitor filters them).
class ReachabilitySource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual void start() = 0;

Q_SIGNALS:
    void reachabilityChanged(bool reachable);
};

// QNetworkInformation with a backend that knows reachability: NetworkManager, or where it is
// absent GLib's network monitor (read through GIO directly, see start()). Local, Site, Online and
// Unknown count as reachable. Without a backend it reports reachable once and logs why nothing
// follows.
class SystemReachabilitySource final : public ReachabilitySource {
    Q_OBJECT

public:
    using ReachabilitySource::ReachabilitySource;
    ~SystemReachabilitySource() override;
    void start() override;

private:
    void _startGlib();

    unsigned long _glibHandler = 0;
};

class NetworkMonitor : public QObject {
    Q_OBJECT

public:
    using SourceFactory = std::function<std::unique_ptr<ReachabilitySource>()>;

    NetworkMonitor(SourceFactory factory, std::function<std::optional<EventSink>()> listener,
        QObject *parent = nullptr);
    ~NetworkMonitor() override;

    static SourceFactory systemSource();

    // The listen and cancel of "paxlume/network_events".
    void startMonitoringIfNeeded();
    void stopMonitoring();

    bool isRunning() const { return _source != nullptr; }
    std::optional<bool> lastReachable() const { return _lastReachable; }

private:
    void _onReachability(bool reachable);

    SourceFactory _factory;
    std::function<std::optional<EventSink>()> _listener;
    std::unique_ptr<ReachabilitySource> _source;
    std::optional<bool> _lastReachable;
};

} // namespace paxlume::host
