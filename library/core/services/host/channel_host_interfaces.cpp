/*
 * Assembles the engine's host interfaces from channel bridges and Qt's application state. The
 * bridges serve directly as clipboard, notification, file ingress and network interfaces, while
 * the lifecycle is a local adapter that maps Qt states and broadcasts each change.
 */
#include "core/services/host/channel_host_interfaces.h"

#include <QGuiApplication>
#include <QObject>

namespace paxlume {
namespace {

std::optional<AppLifecycleState> lifecycleStateOf(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        return AppLifecycleState::resumed;
    case Qt::ApplicationInactive:
        return AppLifecycleState::inactive;
    case Qt::ApplicationHidden:
        return AppLifecycleState::hidden;
    case Qt::ApplicationSuspended:
        return AppLifecycleState::paused;
    }
    // A value outside the four cases gives none, and the change handler then broadcasts nothing.
    // No Qt state maps to detached.
    return std::nullopt;
}

// Qt GUI's application state; without a QGuiApplication there is no state and no change.
class ToolkitLifecycle final : public HostLifecycle {
public:
    ToolkitLifecycle()
    {
        // Checked once, at construction: an object made before the QGuiApplication never connects,
        // so its changes() stays silent even though currentState() starts answering later.
        if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
            QObject::connect(application, &QGuiApplication::applicationStateChanged, &_context,
                [this](Qt::ApplicationState state) {
                    if (const auto mapped = lifecycleStateOf(state))
                        _changes.add(*mapped);
                });
        }
    }

    std::optional<AppLifecycleState> currentState() const override
    {
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            return std::nullopt;
        return lifecycleStateOf(QGuiApplication::applicationState());
    }
    Stream<AppLifecycleState> changes() const override { return _changes.stream(); }

private:
    Broadcaster<AppLifecycleState> _changes;
    // Context of the connection above. Declared after _changes, so it is destroyed first and cuts
    // the connection before the broadcaster the handler uses goes away.
    QObject _context;
};

} // namespace

ChannelBridges ChannelBridges::over(Messenger messenger)
{
    return ChannelBridges {
        std::make_shared<ClipboardPlatformBridge>(messenger),
        std::make_shared<NotificationBridge>(messenger),
        std::make_shared<FileIngressPlatformBridge>(messenger),
        std::make_shared<NetworkPlatformBridge>(messenger),
    };
}

HostInterfaces channelHostInterfaces(ChannelBridges bridges)
{
    HostInterfaces host = HostInterfaces::inert();
    host.lifecycle = std::make_shared<ToolkitLifecycle>();
    host.clipboard = std::move(bridges.clipboard);
    host.notifications = std::move(bridges.notifications);
    host.fileIngress = std::move(bridges.fileIngress);
    host.networkChanges = std::move(bridges.network);
    return host;
}

} // namespace paxlume
