#pragma once

// One of several sync engines in a test process: its test bed, the loopback address it is known
// by on a shared in-memory DNS-SD bus, and its engine once started.

#include "support/async_test_support.h"
#include "support/engine_test_bed.h"
#include "support/fake_dns_sd_backend.h"

#include "core/services/sync_engine_service.h"

#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace paxlume::test {

struct EngineSide {
    EngineSide(
        int identityIndex, QString name, QString address, const std::shared_ptr<FakeDnsSdBus> &bus)
        : name(std::move(name))
        , address(std::move(address))
        , dnsSd(bus->backend(this->address))
    {
        bed.seedIdentity(this->name, identityIndex);
    }

    EngineTestBed bed;
    QString name;
    QString address;
    std::shared_ptr<DnsSdBackend> dnsSd;
    std::unique_ptr<SyncEngineService> engine;

    SyncEngineService &operator*() const { return *engine; }
    SyncEngineService *operator->() const { return engine.get(); }
    QString deviceId() const { return engine->identity().deviceId; }

    // This side's platform over its bed, announcing its address on the bus.
    SyncEnginePlatform platform()
    {
        SyncEnginePlatform platform = bed.platform();
        platform.dnsSd = dnsSd;
        return platform;
    }

    // The pair token stored for a device, or empty.
    QString peerToken(const QString &deviceId) const
    {
        for (auto it = bed.secrets->items.cbegin(); it != bed.secrets->items.cend(); ++it) {
            if (it.key().contains(QStringLiteral("peer_token_") + deviceId))
                return it.value();
        }
        return {};
    }

    std::optional<DiscoveredPeer> discovered(const QString &deviceId) const
    {
        for (const DiscoveredPeer &peer : engine->discoveredPeers()) {
            if (peer.deviceId == deviceId)
                return peer;
        }
        return std::nullopt;
    }

    std::optional<PairedPeer> paired(const QString &deviceId) const
    {
        for (const PairedPeer &peer : engine->peers()) {
            if (peer.identity.deviceId == deviceId)
                return peer;
        }
        return std::nullopt;
    }

    bool isConnectedTo(const QString &deviceId) const
    {
        return engine->syncSnapshot().connectedDeviceIds.contains(deviceId);
    }
};

// Drives the engines of a test: runs the loop while moving every side's manual clock, starts
// and stops engines.
class EngineDriver {
public:
    // `sides` gives the sides whose clocks move (absent ones may be null).
    explicit EngineDriver(std::function<std::vector<EngineSide *>()> sides)
        : _sides(std::move(sides))
    {
    }

    // Runs the loop until `done` holds, moving every clock by `stepMs` a round.
    bool settle(const std::function<bool()> &done, qint64 stepMs = 0, int timeoutMs = 15'000)
    {
        return QTest::qWaitFor(
            [&] {
                for (EngineSide *side : _sides()) {
                    if (side)
                        side->bed.scheduler.advanceMs(stepMs);
                }
                return done();
            },
            timeoutMs);
    }

    template <typename T>
    T run(QCoro::Task<T> task, qint64 stepMs = 0)
    {
        auto outcome = observe(std::move(task));
        if (!settle([&] { return outcome->done; }, stepMs))
            qFatal("the task did not finish");
        outcome->rethrow();
        if constexpr (!std::is_void_v<T>)
            return std::move(*outcome->value);
    }

    // Creates the side's engine, then initialises it, or onboards it under the side's name.
    void start(EngineSide &side, const QString &platformLabel = QStringLiteral("Linux"))
    {
        SyncEnginePlatform platform = side.platform();
        platform.platformLabel = platformLabel;
        side.engine = run(SyncEngineService::create(std::move(platform)));
        if (side.engine->isOnboarded())
            run(side.engine->initialize());
        else
            run(side.engine->completeOnboarding(side.name));
    }

    void stop(EngineSide &side)
    {
        if (side.engine && !side.engine->isStopping())
            run(side.engine->shutdown());
        side.engine.reset();
    }

private:
    std::function<std::vector<EngineSide *>()> _sides;
};

} // namespace paxlume::test
