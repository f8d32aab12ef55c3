#pragma once

// Two sync engines in one process, each on its own loopback address (127.0.0.2 and 127.0.0.3)
// with its own test bed (SQLite file, preferences file, in-memory secure store, manual
// scheduler, free ports), finding each other on one in-memory DNS-SD bus and talking over real
// TLS.

#include "support/engine_side.h"

#include <memory>

namespace paxlume::test {

class EnginePair {
public:
    EnginePair();
    // Shuts down the engines still running.
    ~EnginePair();
    EnginePair(const EnginePair &) = delete;
    EnginePair &operator=(const EnginePair &) = delete;

    // Runs the loop until `done` holds, moving both engines' manual clocks by `stepMs` a round.
    bool settle(const std::function<bool()> &done, qint64 stepMs = 0, int timeoutMs = 15'000)
    {
        return driver.settle(done, stepMs, timeoutMs);
    }
    template <typename T>
    T run(QCoro::Task<T> task, qint64 stepMs = 0)
    {
        return driver.run(std::move(task), stepMs);
    }

    // A requests, B accepts; true once both hold the pairing and see each other connected.
    bool pair();

    std::shared_ptr<FakeDnsSdBus> bus = std::make_shared<FakeDnsSdBus>();
    std::unique_ptr<EngineSide> a;
    std::unique_ptr<EngineSide> b;
    EngineDriver driver {[this] { return std::vector<EngineSide *> {a.get(), b.get()}; }};
};

} // namespace paxlume::test
