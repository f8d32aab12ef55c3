#pragma once

// The engine as a pairing coordinator sees it, for tests: the paired and discovered devices the
// test lists, and what the coordinator did to it (saved peers, change notifications, the last
// error, the kinds of the diagnostics it recorded). Saving a peer answers on a later loop turn,
// as the engine's write queue does.

#include "core/services/sync_pairing_coordinator.h"
#include "support/async_test_support.h"

#include <QStringList>

#include <algorithm>

namespace paxlume::test {

class FakePairingContext final : public SyncPairingContext {
public:
    explicit FakePairingContext(DeviceIdentity identity)
        : identity(std::move(identity))
    {
    }

    DeviceIdentity identity;
    bool running = true;
    QList<PairedPeer> peers;
    QList<DiscoveredPeer> discovered;
    SyncHttpClient *client = nullptr;
    HostNotifications *host = nullptr;
    int changes = 0;
    std::optional<QString> lastError;
    // Events and failures, in order.
    QStringList recordedKinds;

    DeviceIdentity localIdentity() const override { return identity; }
    bool isRunning() const override { return running; }
    bool isPaired(const QString &deviceId) const override
    {
        return std::any_of(peers.cbegin(), peers.cend(),
            [&deviceId](const PairedPeer &peer) { return peer.identity.deviceId == deviceId; });
    }
    std::optional<DiscoveredPeer> discoveredPeerHolding(
        const QString &deviceId, const QString &certFingerprint) const override
    {
        for (const DiscoveredPeer &peer : discovered) {
            if (peer.deviceId == deviceId && !certFingerprint.isEmpty()
                && peer.certFingerprint == certFingerprint) {
                return peer;
            }
        }
        return std::nullopt;
    }
    SyncHttpClient *httpClient() const override { return client; }
    HostNotifications &notifications() const override { return *host; }
    QCoro::Task<void> savePairedPeer(PairedPeer peer) override
    {
        peers.removeIf([&peer](const PairedPeer &existing) {
            return existing.identity.deviceId == peer.identity.deviceId;
        });
        peers.append(peer);
        co_await laterTurn();
    }
    void emitChange() override { ++changes; }
    void setError(QString text) override { lastError = std::move(text); }
    void clearError() override { lastError.reset(); }
    void recordEvent(QString kind, QString, QString, QVariantMap) override
    {
        recordedKinds.append(kind);
    }
    void recordFailure(
        const std::exception_ptr &, QString kind, QString, QString, QVariantMap) override
    {
        recordedKinds.append(kind);
    }
};

} // namespace paxlume::test
