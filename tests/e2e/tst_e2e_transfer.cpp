// A large file travels between two sync engines on real hosts: each host is a network namespace
// with its own avahi-daemon (scripts/netns-harness). Paired over real DNS-SD and the pinned peer
// API, host 1 stages 200 MiB of random bytes and offers them to host 2, which accepts; the file
// is streamed over pinned TLS and saved with the source's SHA-256, both records end saved, the
// sender's draft is consumed and no partial download is left behind. Needs root;
// skipped otherwise.

#include "support/engine_hosts.h"
#include "support/file_sha256.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace paxlume;
using namespace paxlume::test;

namespace {

constexpr qint64 kFileBytes = 200LL * 1024 * 1024;
constexpr qint64 kChunkBytes = 4LL * 1024 * 1024;
// The whole way from the accept to the saved file, generous for a sanitizer build on two cores.
constexpr int kTransferTimeoutMs = 480'000;

// Writes `size` random bytes to `path`; their SHA-256, or empty when the file cannot be written.
QString writeRandomFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray chunk(kChunkBytes, Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += chunk.size()) {
        chunk.resize(std::min(kChunkBytes, size - written));
        QRandomGenerator::global()->fillRange(
            reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / qint64(sizeof(quint32)));
        hash.addData(chunk);
        if (file.write(chunk) != chunk.size())
            return {};
    }
    return QString::fromLatin1(hash.result().toHex());
}

// The record of `transferId` that a "transfers" snapshot event lists; none for other events.
std::optional<Json> transferIn(const Json &event, const QString &transferId)
{
    if (event.value("event", "") != "snapshot" || event.value("stream", "") != "transfers")
        return std::nullopt;
    for (const Json &record : event.at("snapshot").at("records")) {
        if (jsonText(record, "transferId") == transferId)
            return record;
    }
    return std::nullopt;
}

// Waits for a "transfers" snapshot event that lists `transferId` in `phase`.
bool waitForPhase(TestHostProcess &host, const QString &transferId, const char *phase,
    int timeoutMs, qsizetype from)
{
    return host.waitForEvent(
               [&](const Json &event) {
                   const auto record = transferIn(event, transferId);
                   return record && record->value("phase", "") == phase;
               },
               timeoutMs, from)
        >= 0;
}

} // namespace

class TestE2eTransfer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void largeFileArrivesIntact();

private:
    HarnessWorld _world;
    TestHostGroup _group;
};

void TestE2eTransfer::initTestCase()
{
    QString missing;
    const auto world = HarnessWorld::fromEnvironment(&missing);
    QVERIFY2(world, qPrintable(missing));
    _world = *world;
}

void TestE2eTransfer::init()
{
    QVERIFY(_group.reset(_world, 2));
}

void TestE2eTransfer::cleanup()
{
    _group.clear(QTest::currentTestFailed());
}

void TestE2eTransfer::largeFileArrivesIntact()
{
    TestHostProcess &one = _group.launch(1);
    TestHostProcess &two = _group.launch(2);
    const QStringList deviceIds = startEnginesThatSeeEachOther(one, two);
    QCOMPARE(deviceIds.size(), 2);
    pairEngines(one, deviceIds.at(0), two, deviceIds.at(1));
    if (QTest::currentTestFailed())
        return;

    // The user's file lives outside every folder of the engines.
    QTemporaryDir sourceDir;
    QVERIFY(sourceDir.isValid());
    const QString source = sourceDir.filePath(QStringLiteral("payload.bin"));
    const QString digest = writeRandomFile(source, kFileBytes);
    QVERIFY2(!digest.isEmpty(), "cannot write the source file");

    const auto staged = one.request(
        Json {{"cmd", "engineStage"}, {"paths", Json::array({toStdString(source)})}}, 120'000);
    QVERIFY2(staged && staged->value("ok", false),
        staged ? jsonToCompactText(*staged).constData() : "no reply to engineStage");
    QCOMPARE(staged->at("draftIds").size(), std::size_t(1));

    const qsizetype oneFrom = one.events().size();
    const qsizetype twoFrom = two.events().size();
    const auto sent
        = one.request(Json {{"cmd", "engineSendStaged"}, {"draftIds", staged->at("draftIds")},
                          {"deviceId", toStdString(deviceIds.at(1))}},
            120'000);
    QVERIFY2(sent && sent->value("ok", false) && sent->at("lastError").is_null(),
        sent ? jsonToCompactText(*sent).constData() : "no reply to engineSendStaged");
    QCOMPARE(sent->at("transferIds").size(), std::size_t(1));
    const QString transferId = fromStdString(sent->at("transferIds").at(0).get<std::string>());
    QVERIFY2(waitForPhase(two, transferId, "waitingForAccept", kSeeTimeoutMs, twoFrom),
        "host 2 did not list the offer");

    QElapsedTimer clock;
    clock.start();
    const auto accepted = two.request(
        Json {{"cmd", "engineAcceptTransfer"}, {"transferId", toStdString(transferId)}},
        kTransferTimeoutMs);
    QVERIFY2(accepted && accepted->value("ok", false),
        accepted ? jsonToCompactText(*accepted).constData() : "no reply to the accept in time");
    QVERIFY2(accepted->at("lastError").is_null(), jsonToCompactText(*accepted).constData());
    const Json &received = accepted->at("record");
    QCOMPARE(jsonText(received, "phase"), QStringLiteral("saved"));
    QVERIFY2(waitForPhase(one, transferId, "saved", kSeeTimeoutMs, oneFrom),
        "host 1 did not hear that the file was saved");
    qInfo("%lld MiB saved %.1f s after the accept", kFileBytes / (1024 * 1024),
        double(clock.elapsed()) / 1000.0);

    // The saved file is the source, byte for byte.
    const QString saved = jsonText(received, "savedPath");
    QVERIFY(!saved.isEmpty());
    QCOMPARE(QFileInfo(saved).fileName(), QStringLiteral("payload.bin"));
    QCOMPARE(QFileInfo(saved).size(), kFileBytes);
    QCOMPARE(fileSha256(saved), digest);
    QVERIFY(QFile::exists(source)); // the user's own file stays

    // The sender's record keeps the digest of what it served, and its draft is consumed.
    std::optional<Json> oneState;
    QVERIFY(QTest::qWaitFor(
        [&] {
            oneState = one.request(Json {{"cmd", "engineTransfers"}});
            return oneState && oneState->value("drafts", -1) == 0;
        },
        kSeeTimeoutMs));
    QCOMPARE(oneState->at("records").size(), std::size_t(1));
    const Json &served = oneState->at("records").at(0);
    QCOMPARE(jsonText(served, "phase"), QStringLiteral("saved"));
    QCOMPARE(jsonText(served, "checksumSha256"), digest);

    // Nothing is left of the download.
    const auto twoState = two.request(Json {{"cmd", "engineTransfers"}});
    QVERIFY(twoState && twoState->value("ok", false));
    QVERIFY(!jsonText(*twoState, "incomingFolder").isEmpty());
    QVERIFY2(twoState->at("incomingFiles").empty(),
        jsonToCompactText(twoState->at("incomingFiles")).constData());
}

PAXLUME_E2E_MAIN(TestE2eTransfer)
#include "tst_e2e_transfer.moc"
