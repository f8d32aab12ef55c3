#pragma once

// Two sync engines in one process, each on its own loopback address (127.0.0.2 and 127.0.0.3)
// with its own test bed (SQLite file, preferences file, in-memory secure store, manual
// scheduler, free ports), finding each other on one in-memory DNS-SD bus and talking over real
// TLS.

#include "support/async_test_support.h"
#include "support/engine_test_bed.h"
#include "support/fake_dns_sd_backend.h"

#include "core/services/sync_engine_service.h"

#include <functional>
#include <memory>
#include <optional>

namespace paxlume::test {

struct EngineSide {
    EngineSide(
        int identityIndex, QString name, QString address, const std::shared_ptr<FakeDnsSdBus> &bus);

    EngineTestBed bed;
    QString name;
    QString address;
    std::shared_ptr<DnsSdBackend> dnsSd;
    std::unique_ptr<SyncEngineService> engine;

    SyncEngineService &operator*() const { return *engine; }
    SyncEngineService *operator->() const { return engine.get(); }
    QString deviceId() const { return engine->identity().deviceId; }
    // The pair token this side's secure store holds for `deviceId` (empty when none).
    QString peerToken(const QString &deviceId) const;
};

class EnginePair {
public:
    EnginePair();
    // Shuts down the engines still running.
    ~EnginePair();
    EnginePair(const EnginePair &) = delete;
    EnginePair &operator=(const EnginePair &) = delete;

    // Runs the loop until `done` holds, moving both engines' manual clocks by `stepMs` a round.
    bool settle(const std::function<bool()> &done, qint64 stepMs = 0, int timeoutMs = 15'000);

    // Runs a task to its end (fatal when it does not end) and gives its value or failure.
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

    // Creates the side's engine from its stores and starts it (onboarding it the first time).
    void start(EngineSide &side);
    void stop(EngineSide &side);

    std::optional<DiscoveredPeer> discovered(EngineSide &side, const QString &deviceId) const;
    // A requests, B accepts; true once both hold the pairing and see each other connected.
    bool pair();
    bool connectedTo(EngineSide &side, const QString &deviceId) const;

    std::shared_ptr<FakeDnsSdBus> bus = std::make_shared<FakeDnsSdBus>();
    std::unique_ptr<EngineSide> a;
    std::unique_ptr<EngineSide> b;
};

} // namespace paxlume::test
