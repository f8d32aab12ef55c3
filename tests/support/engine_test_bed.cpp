#include "support/engine_test_bed.h"

#include "support/async_test_support.h"
#include "support/test_certificates.h"

#include "core/services/storage_service.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTcpServer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace paxlume::test {

bool isPortBound(quint16 port)
{
    QTcpServer probe;
    return !probe.listen(QHostAddress::Any, port);
}

// Claims `port` for this process among the test processes that run side by side: each holds an
// exclusive lock on a file named after the port until it exits. A free-port check alone races
// with another test process that checks the same port before either binds.
bool claimPortForProcess(quint16 port)
{
    const QByteArray folder
        = QDir::temp().absoluteFilePath(QStringLiteral("paxlume-test-ports")).toLocal8Bit();
    ::mkdir(folder.constData(), 0777);
    const QByteArray path = folder + '/' + QByteArray::number(port);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true; // no lock to be had: the bound check still applies
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true; // the descriptor stays open, and the lock held, for the process's life
}

quint16 freePortPair()
{
    // Below Linux's ephemeral range (32768 and up by default): outgoing connections of other
    // programs never take these ports between this check and the engine's bind. Pairs start at
    // even ports, so the pairs that processes claim never overlap.
    constexpr quint32 kLowestPair = 10'000;
    constexpr quint32 kHighestPair = 16'000;
    for (int attempt = 0; attempt < 400; ++attempt) {
        const auto port
            = quint16(2 * QRandomGenerator::global()->bounded(kLowestPair, kHighestPair));
        if (!isPortBound(port) && !isPortBound(quint16(port + 1)) && claimPortForProcess(port))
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
