#pragma once

// A host for engine tests: it records what the engine asks of the clipboard, notifications and
// file ingress, answers on a later loop turn as the channel bridges do, and lets the test report
// lifecycle states, notification actions, shares and network changes.

#include "core/services/host/host_interfaces.h"
#include "support/async_test_support.h"

#include <QStringList>

#include <memory>
#include <stdexcept>

namespace paxlume::test {

class FakeNetworkChanges final : public HostNetworkChanges {
public:
    Broadcaster<Unit> events;
    Stream<Unit> changes() const override { return events.stream(); }
};

class FakeEngineHost final : public HostLifecycle,
                             public HostClipboard,
                             public HostNotifications,
                             public HostFileIngress {
public:
    // The calls the engine made, in order ("startMonitoring", "requestPermission", ...).
    QStringList calls;
    std::optional<AppLifecycleState> state;
    // The arguments of each transfer notification (label, source label, notification id) and
    // each success notification (label, saved path), in order.
    QList<QStringList> transferNotifications;
    QList<QStringList> successNotifications;
    // While set, asking for the clipboard stream fails as a broken host channel would.
    bool failClipboardStream = false;
    // The texts written to the clipboard, in order, with their sensitive flags.
    QStringList writtenTexts;
    QList<bool> writtenSensitive;
    // The next this many writes fail.
    int failingWrites = 0;
    // The next this many switches of clipboard monitoring fail.
    int failingMonitoringSwitches = 0;

    Broadcaster<AppLifecycleState> lifecycleChanges;
    Broadcaster<QString> clipboardEvents;
    Broadcaster<ServiceAction> actionEvents;
    Broadcaster<Unit> ingressEvents;
    // The queued shares the next consumption hands out.
    QList<NativeShareManifest> pendingShares;
    QList<NativeShareDispatchManifest> pendingDispatches;
    std::shared_ptr<FakeNetworkChanges> network = std::make_shared<FakeNetworkChanges>();

    // The interfaces, all served by `self` (which must outlive the engine).
    static HostInterfaces interfaces(const std::shared_ptr<FakeEngineHost> &self)
    {
        HostInterfaces host = HostInterfaces::inert();
        host.lifecycle = self;
        host.clipboard = self;
        host.notifications = self;
        host.fileIngress = self;
        host.networkChanges = self->network;
        return host;
    }

    void reportState(AppLifecycleState newState)
    {
        state = newState;
        lifecycleChanges.add(newState);
    }

    // HostLifecycle
    std::optional<AppLifecycleState> currentState() const override { return state; }
    Stream<AppLifecycleState> changes() const override { return lifecycleChanges.stream(); }

    // HostClipboard
    QCoro::Task<void> startMonitoring() override
    {
        return _switchMonitoring(QStringLiteral("startMonitoring"));
    }
    QCoro::Task<void> stopMonitoring() override
    {
        return _switchMonitoring(QStringLiteral("stopMonitoring"));
    }
    QCoro::Task<void> writeText(QString text, bool isSensitive) override
    {
        co_await _record(QStringLiteral("writeText"));
        if (failingWrites > 0) {
            --failingWrites;
            throw std::runtime_error("clipboard not writable");
        }
        writtenTexts.append(text);
        writtenSensitive.append(isSensitive);
    }
    Stream<QString> clipboardChanges() const override
    {
        if (failClipboardStream)
            throw std::runtime_error("clipboard channel broken");
        return clipboardEvents.stream();
    }

    // HostNotifications
    QCoro::Task<void> showTransferNotification(
        QString fileName, QString sourceLabel, QString transferId) override
    {
        transferNotifications.append({fileName, sourceLabel, transferId});
        return _record(QStringLiteral("showTransferNotification ") + transferId);
    }
    QCoro::Task<void> showPairingRequestNotification(QString, QString, QString sessionId) override
    {
        return _record(QStringLiteral("showPairingRequestNotification ") + sessionId);
    }
    QCoro::Task<void> showSuccessNotification(
        QString fileName, QString savedPath, std::optional<QString>) override
    {
        successNotifications.append({fileName, savedPath});
        return _record(QStringLiteral("showSuccessNotification"));
    }
    QCoro::Task<void> cancelNotification(QString id) override
    {
        return _record(QStringLiteral("cancelNotification ") + id);
    }
    QCoro::Task<void> cancelPairingRequestNotification(QString sessionId) override
    {
        return _record(QStringLiteral("cancelPairingRequestNotification ") + sessionId);
    }
    QCoro::Task<bool> requestPermission() override
    {
        co_await _record(QStringLiteral("requestPermission"));
        co_return true;
    }
    Stream<ServiceAction> actions() const override { return actionEvents.stream(); }

    // HostFileIngress
    Stream<Unit> events() const override { return ingressEvents.stream(); }
    // Handed out once each, as the host's queue folders do.
    QCoro::Task<QList<NativeShareManifest>> consumePendingShares() override
    {
        QList<NativeShareManifest> shares = std::exchange(pendingShares, {});
        co_await _record(QStringLiteral("consumePendingShares"));
        co_return shares;
    }
    QCoro::Task<QList<NativeShareDispatchManifest>> consumePendingShareDispatches() override
    {
        QList<NativeShareDispatchManifest> dispatches = std::exchange(pendingDispatches, {});
        co_await _record(QStringLiteral("consumePendingShareDispatches"));
        co_return dispatches;
    }
    QCoro::Task<void> unregisterDirectTransfer(QString transferId) override
    {
        return _record(QStringLiteral("unregisterDirectTransfer ") + transferId);
    }
    std::shared_ptr<NativeTransferDownloader> nativeDownloader() const override { return {}; }

private:
    QCoro::Task<void> _switchMonitoring(QString call)
    {
        co_await _record(std::move(call));
        if (failingMonitoringSwitches > 0) {
            --failingMonitoringSwitches;
            throw std::runtime_error("clipboard channel broken");
        }
    }
    QCoro::Task<void> _record(QString call)
    {
        calls.append(call);
        co_await laterTurn();
    }
};

} // namespace paxlume::test
