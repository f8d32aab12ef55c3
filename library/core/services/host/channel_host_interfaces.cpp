#include "core/services/host/channel_host_interfaces.h"

#include "core/services/file_ingress_native_downloader.h"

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
    return std::nullopt;
}

// Qt GUI's application state; without a QGuiApplication there is no state and no change.
class ToolkitLifecycle final : public HostLifecycle {
public:
    ToolkitLifecycle()
    {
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
    QObject _context;
};

class BridgeClipboard final : public HostClipboard {
public:
    explicit BridgeClipboard(std::shared_ptr<ClipboardPlatformBridge> bridge)
        : _bridge(std::move(bridge))
    {
    }
    QCoro::Task<void> startMonitoring() override { return _bridge->startMonitoring(); }
    QCoro::Task<void> stopMonitoring() override { return _bridge->stopMonitoring(); }
    QCoro::Task<void> writeText(QString text, bool isSensitive) override
    {
        return _bridge->writeText(std::move(text), isSensitive);
    }
    Stream<QString> clipboardChanges() const override { return _bridge->clipboardChanges(); }

private:
    std::shared_ptr<ClipboardPlatformBridge> _bridge;
};

class BridgeNotifications final : public HostNotifications {
public:
    explicit BridgeNotifications(std::shared_ptr<NotificationBridge> bridge)
        : _bridge(std::move(bridge))
    {
    }
    QCoro::Task<void> showTransferNotification(
        QString fileName, QString sourceLabel, QString transferId) override
    {
        return _bridge->showTransferNotification(
            std::move(fileName), std::move(sourceLabel), std::move(transferId));
    }
    QCoro::Task<void> showPairingRequestNotification(
        QString requesterName, QString requesterPlatform, QString sessionId) override
    {
        return _bridge->showPairingRequestNotification(
            std::move(requesterName), std::move(requesterPlatform), std::move(sessionId));
    }
    QCoro::Task<void> showSuccessNotification(
        QString fileName, QString savedPath, std::optional<QString> mimeType) override
    {
        return _bridge->showSuccessNotification(
            std::move(fileName), std::move(savedPath), std::move(mimeType));
    }
    QCoro::Task<void> cancelNotification(QString notificationId) override
    {
        return _bridge->cancelNotification(std::move(notificationId));
    }
    QCoro::Task<void> cancelPairingRequestNotification(QString sessionId) override
    {
        return _bridge->cancelPairingRequestNotification(std::move(sessionId));
    }
    QCoro::Task<bool> requestPermission() override { return _bridge->requestPermission(); }
    Stream<ServiceAction> actions() const override { return _bridge->actions(); }

private:
    std::shared_ptr<NotificationBridge> _bridge;
};

// The native downloader together with the bridge it works through, which it keeps alive.
class BridgeNativeDownloader final : public NativeTransferDownloader {
public:
    explicit BridgeNativeDownloader(std::shared_ptr<FileIngressPlatformBridge> bridge)
        : _bridge(std::move(bridge))
        , _downloader(*_bridge)
    {
    }
    QCoro::Task<std::optional<NativeReceiveDownloadResult>> downloadDirectTransfer(
        NativeDownloadRequest request, DownloadProgressCallback onProgress) override
    {
        return _downloader.downloadDirectTransfer(std::move(request), std::move(onProgress));
    }
    QCoro::Task<void> cancelDirectTransferDownload(QString requestId) override
    {
        return _downloader.cancelDirectTransferDownload(std::move(requestId));
    }

private:
    std::shared_ptr<FileIngressPlatformBridge> _bridge;
    FileIngressNativeDownloader _downloader;
};

class BridgeFileIngress final : public HostFileIngress {
public:
    explicit BridgeFileIngress(std::shared_ptr<FileIngressPlatformBridge> bridge)
        : _bridge(std::move(bridge))
        , _downloader(std::make_shared<BridgeNativeDownloader>(_bridge))
    {
    }
    Stream<Unit> events() const override { return _bridge->events(); }
    QCoro::Task<QList<NativeShareManifest>> consumePendingShares() override
    {
        return _bridge->consumePendingShares();
    }
    QCoro::Task<QList<NativeShareDispatchManifest>> consumePendingShareDispatches() override
    {
        return _bridge->consumePendingShareDispatches();
    }
    QCoro::Task<void> unregisterDirectTransfer(QString transferId) override
    {
        return _bridge->unregisterDirectTransfer(std::move(transferId));
    }
    std::shared_ptr<NativeTransferDownloader> nativeDownloader() const override
    {
        return _downloader;
    }

private:
    std::shared_ptr<FileIngressPlatformBridge> _bridge;
    std::shared_ptr<BridgeNativeDownloader> _downloader;
};

class BridgeNetworkChanges final : public HostNetworkChanges {
public:
    explicit BridgeNetworkChanges(std::shared_ptr<NetworkPlatformBridge> bridge)
        : _bridge(std::move(bridge))
    {
    }
    Stream<Unit> changes() const override { return _bridge->changes(); }

private:
    std::shared_ptr<NetworkPlatformBridge> _bridge;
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
    host.clipboard = std::make_shared<BridgeClipboard>(std::move(bridges.clipboard));
    host.notifications = std::make_shared<BridgeNotifications>(std::move(bridges.notifications));
    host.fileIngress = std::make_shared<BridgeFileIngress>(std::move(bridges.fileIngress));
    host.networkChanges = std::make_shared<BridgeNetworkChanges>(std::move(bridges.network));
    return host;
}

} // namespace paxlume
