#pragma once

// One sync engine's surroundings in a test: its own temporary folder with a real preferences
// file and a real SQLite database, an in-memory secure store, a manual scheduler, a fake DNS-SD
// backend, a fake host and a pair of free ports for the peer API and the control channel on
// this machine. Several test beds can live in one process.

#include "support/async_test_support.h"
#include "support/fake_dns_sd_backend.h"
#include "support/fake_engine_host.h"
#include "support/fake_secure_store.h"

#include "core/async/scheduler.h"
#include "core/services/sync_engine_platform.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace paxlume::test {

// A free port whose successor is free too (the control channel listens on the API port plus
// one).
quint16 freePortPair();
// Whether something on this machine listens on the port.
bool isPortBound(quint16 port);

class EngineTestBed {
public:
    EngineTestBed();

    QString path(const QString &name) const { return QDir(_dir.path()).filePath(name); }
    QString preferencesPath() const { return path(QStringLiteral("preferences.json")); }
    QString databasePath() const { return path(QStringLiteral("paxlume_runtime.db")); }

    // Stores a complete identity with the test certificate of `index`, so that the engine does
    // not make an RSA key of its own.
    void seedIdentity(const QString &displayName, int index = 0);

    // A platform over this bed's stores (opened anew from the files each time).
    SyncEnginePlatform platform();

    // Runs the loop (bounded) until `done` holds, firing the manual timers that are due, and
    // moving manual time by `stepMs` on each round.
    bool settle(const std::function<bool()> &done, qint64 stepMs = 0, int timeoutMs = 10'000);

    template <typename T>
    bool settle(
        const std::shared_ptr<Outcome<T>> &outcome, qint64 stepMs = 0, int timeoutMs = 10'000)
    {
        return settle([&outcome] { return outcome->done; }, stepMs, timeoutMs);
    }

    ManualScheduler scheduler;
    std::shared_ptr<FakeSecureState> secrets = std::make_shared<FakeSecureState>();
    std::shared_ptr<FakeDnsSdBackend> dnsSd = std::make_shared<FakeDnsSdBackend>();
    std::shared_ptr<FakeEngineHost> host = std::make_shared<FakeEngineHost>();
    quint16 apiPort = 0;

private:
    QTemporaryDir _dir;
};

} // namespace paxlume::test
