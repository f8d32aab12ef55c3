/*
 * Provides a complete set of do-nothing host interfaces, so the engine can call any of them
 * without a null check on the member. Tasks finish without waiting for anything, streams are
 * default-constructed and queries give empty or negative answers.
 */
#include "core/services/host/host_interfaces.h"

namespace paxlume {
namespace {

class InertLifecycle final : public HostLifecycle {
public:
    // None means that no state was ever reported, which differs from reporting a background state.
    std::optional<AppLifecycleState> currentState() const override { return std::nullopt; }
    Stream<AppLifecycleState> changes() const override { return {}; }
};

class InertClipboard final : public HostClipboard {
public:
    QCoro::Task<void> startMonitoring() override { co_return; }
    QCoro::Task<void> stopMonitoring() override { co_return; }
    QCoro::Task<void> writeText(QString, bool) override { co_return; }
    Stream<QString> clipboardChanges() const override { return {}; }
};

// Arguments are dropped and each call still completes normally, so a caller cannot tell from the
// task that nothing was shown.
class InertNotifications final : public HostNotifications {
public:
    QCoro::Task<void> showTransferNotification(QString, QString, QString) override { co_return; }
    QCoro::Task<void> showPairingRequestNotification(QString, QString, QString) override
    {
        co_return;
    }
    QCoro::Task<void> showSuccessNotification(QString, QString, std::optional<QString>) override
    {
        co_return;
    }
    QCoro::Task<void> cancelNotification(QString) override { co_return; }
    QCoro::Task<void> cancelPairingRequestNotification(QString) override { co_return; }
    // False, as if the user had refused: no notification can appear here.
    QCoro::Task<bool> requestPermission() override { co_return false; }
    Stream<ServiceAction> actions() const override { return {}; }
};

class InertFileIngress final : public HostFileIngress {
public:
    Stream<Unit> events() const override { return {}; }
    QCoro::Task<QList<NativeShareManifest>> consumePendingShares() override { co_return {}; }
    QCoro::Task<QList<NativeShareDispatchManifest>> consumePendingShareDispatches() override
    {
        co_return {};
    }
    QCoro::Task<void> unregisterDirectTransfer(QString) override { co_return; }
    // A null pointer tells the engine to skip the direct download route, so callers must test it
    // before use.
    std::shared_ptr<NativeTransferDownloader> nativeDownloader() const override { return {}; }
};

class InertNetworkChanges final : public HostNetworkChanges {
public:
    Stream<Unit> changes() const override { return {}; }
};

} // namespace

HostInterfaces HostInterfaces::inert()
{
    // Aggregate initialisation: the order must follow the member order of HostInterfaces. Each
    // call builds new objects, so two inert hosts share nothing.
    return HostInterfaces {
        std::make_shared<InertLifecycle>(),
        std::make_shared<InertClipboard>(),
        std::make_shared<InertNotifications>(),
        std::make_shared<InertFileIngress>(),
        std::make_shared<InertNetworkChanges>(),
    };
}

} // namespace paxlume
