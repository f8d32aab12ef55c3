#include "support/engine_test_bed.h"

#include "support/async_test_support.h"
#include "support/test_certificates.h"

#include "core/services/storage_service.h"

#include <QTcpServer>

namespace paxlume::test {

quint16 freePortPair()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        QTcpServer first;
        if (!first.listen(QHostAddress::Any, 0))
            continue;
        const quint16 port = first.serverPort();
        if (port == 65535)
            continue;
        QTcpServer second;
        if (second.listen(QHostAddress::Any, quint16(port + 1)))
            return port;
    }
    qFatal("no pair of free ports");
}

bool isPortBound(quint16 port)
{
    QTcpServer probe;
    return !probe.listen(QHostAddress::Any, port);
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
        path(QStringLiteral("tmp")), path(QStringLiteral("downloads"))};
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
