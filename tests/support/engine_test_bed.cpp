#include "support/engine_test_bed.h"

#include "support/async_test_support.h"
#include "support/test_certificates.h"

#include "core/services/storage_service.h"

#include <QRandomGenerator>
#include <QTcpServer>

namespace paxlume::test {

bool isPortBound(quint16 port)
{
    QTcpServer probe;
    return !probe.listen(QHostAddress::Any, port);
}

quint16 freePortPair()
{
    // Below Linux's ephemeral range (32768 and up by default): outgoing connections of other
    // programs never take these ports between this check and the engine's bind.
    constexpr quint32 kLowest = 20'000;
    constexpr quint32 kHighest = 32'000;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = quint16(QRandomGenerator::global()->bounded(kLowest, kHighest));
        if (!isPortBound(port) && !isPortBound(quint16(port + 1)))
            return port;
    }
    qFatal("no pair of free ports");
}

EngineTestBed::EngineTestBed()
    : apiPort(freePortPair())
{
}

void EngineTestBed::seedIdentity(const QString &displayName, int index)
{
    const DeviceIdentityBundle &bundle = testIdentity(index);
    auto storage = awaitResult(StorageService::create(
        std::make_shared<PreferencesStore>(PreferencesStore::loadFile(preferencesPath())),
        RuntimeDatabase::openFile(databasePath()), std::make_unique<FakeSecureStore>(secrets),
        &scheduler.clock()));
    DeviceIdentity identity = bundle.identity;
    identity.displayName = displayName;
    awaitResult(storage->saveIdentity(identity));
    awaitResult(storage->saveTlsMaterials(bundle.certificatePem, bundle.privateKeyPem));
    awaitResult(storage->dispose());
}

SyncEnginePlatform EngineTestBed::platform()
{
    SyncEnginePlatform platform;
    platform.host = FakeEngineHost::interfaces(host);
    platform.scheduler = &scheduler;
    platform.apiPort = apiPort;
    platform.dnsSd = dnsSd;
    platform.listInterfaces = [] {
        return QList<NetworkInterfaceAddresses> {
            {QStringLiteral("eth0"), {QStringLiteral("192.168.77.10")}}};
    };
    platform.folders = SyncEngineFolders {path(QStringLiteral("support")),
        path(QStringLiteral("incoming")), path(QStringLiteral("downloads"))};
    platform.storage.preferencesFilePath = preferencesPath();
    platform.storage.databaseFilePath = databasePath();
    platform.storage.secureStore = std::make_unique<FakeSecureStore>(secrets);
    return platform;
}

bool EngineTestBed::settle(const std::function<bool()> &done, qint64 stepMs, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            scheduler.advanceMs(stepMs);
            return done();
        },
        timeoutMs);
}

} // namespace paxlume::test
