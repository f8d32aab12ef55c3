// Two sync engines in one process send each other files and folders over real TLS on this
// machine's loopback addresses, each with its own SQLite file, preferences file, in-memory secure
// store, manual scheduler and folders; a raw TLS client with a valid pair token plays a hostile
// peer.

#include "support/async_test_support.h"
#include "support/engine_side.h"
#include "support/engine_test_bed.h"
#include "support/file_sha256.h"
#include "support/raw_https_client.h"
#include "support/recording_diagnostics.h"
#include "support/sync_engine_test_access.h"

#include "contract/peer_protocol.h"
#include "core/async/shared_future.h"
#include "core/async/spawn.h"
#include "core/services/sync_engine_service.h"
#include "core/services/sync_transfer_coordinator.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

using Access = SyncEngineTestAccess;
using Coordinator = SyncTransferCoordinator;

// The identity and pair token that the raw client sends in its headers. addMallory() enters the
// same two values in both engines' peer lists, so they have to stay in step for the client to
// count as a paired device.
constexpr auto kMalloryId = "mallory-device";
constexpr auto kMalloryToken = "mallory-token-0123456789abcdefgh";

// One engine with its test bed and the lookups the tests repeat. Through a unique_ptr there are
// three ways in: _b->x is a member of the Side, (*_b)->x goes on to a member of the engine, and
// **_b is the engine itself, as SyncEngineTestAccess takes it.
struct Side : EngineSide {
    using EngineSide::EngineSide;

    QString downloads() const { return bed.path(QStringLiteral("downloads/Paxlume")); }

    // Gives a copy of the record as it is now, so a caller has to ask again to see a later phase.
    // The tests dereference the result directly, which is only valid once an earlier step has
    // shown that the record exists.
    std::optional<FileTransferRecord> record(const QString &transferId) const
    {
        for (const FileTransferRecord &record : engine->transfers()) {
            if (record.transferId == transferId)
                return record;
        }
        return std::nullopt;
    }
    // A record that is not there counts as "not in this phase", so a poll may name a transfer that
    // has yet to arrive, or an id that is still empty.
    bool isIn(const QString &transferId, TransferPhase phase) const
    {
        const auto found = record(transferId);
        return found && found->phase == phase;
    }
};

QString text(const char *literal)
{
    return QString::fromUtf8(literal);
}

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Only whole 32-bit words are filled: a size of 10 would give 10 / 4 = 2 words and leave the
    // last 2 bytes uninitialised. Callers therefore pass multiples of 4.
    QRandomGenerator::global()->fillRange(
        reinterpret_cast<quint32 *>(bytes.data()), size / qint64(sizeof(quint32)));
    return bytes;
}

QString sha256Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Writes `size` random bytes (whole 4-byte words) and gives their SHA-256.
QString writeFile(const QString &path, qint64 size)
{
    // The missing parent folders are made here, so a test can name a nested path such as
    // files/Photos/sub/b.png without preparing it.
    QDir().mkpath(QFileInfo(path).path());
    const QByteArray bytes = randomBytes(size);
    QFile file(path);
    // A helper that returns a value cannot use QVERIFY, which expands to a plain return; qFatal
    // ends the whole test program instead.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != size)
        qFatal("cannot write a test file");
    return sha256Of(bytes);
}

// Every regular file below `folder`, relative to it.
QStringList filesBelow(const QString &folder)
{
    QStringList files;
    // Hidden and system files are listed too, so a leftover with a leading dot is found. A folder
    // that does not exist gives an empty list just as an empty one does.
    QDirIterator it(
        folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(folder).relativeFilePath(it.next()));
    // QDirIterator promises no order; sorting makes the list comparable.
    files.sort();
    return files;
}

// Takes the future by value so that the coroutine frame owns it. The lambda that starts this wait
// may then be destroyed while the wait is still pending.
QCoro::Task<void> waitFor(SharedFuture<void> future)
{
    co_await future;
}

QByteArray jsonBody(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

// Each test gets two freshly started and paired engines from init(): A sends and B receives.
// Engine calls are coroutines that need the event loop, so run() drives one to its end and
// settle() polls for what arrives later over the network. A test that has to step in while a call
// is under way starts it with observe() and polls beside it.
class TestSyncEngineTransferFlows : public QObject {
    Q_OBJECT

private:
    std::shared_ptr<FakeDnsSdBus> _bus;
    std::unique_ptr<Side> _a;
    std::unique_ptr<Side> _b;
    std::unique_ptr<RecordingDiagnosticsScope> _diagnostics;
    // Sides of finished tests: a peer call still on its way when a test ends keeps using its
    // engine's scheduler until its socket reports the closed server.
    std::vector<std::unique_ptr<Side>> _retired;

    // Polls until done() holds or the time is up, with the event loop running in between. Each
    // poll first moves both manual schedulers on by stepMs; with the default of 0 their time
    // stands still, so timed work needs a caller that passes a step. The predicate runs many
    // times, and some tests use it to act at the right moment.
    bool settle(const std::function<bool()> &done, qint64 stepMs = 0, int timeoutMs = 30'000)
    {
        return QTest::qWaitFor(
            [&] {
                if (_a)
                    _a->bed.scheduler.advanceMs(stepMs);
                if (_b)
                    _b->bed.scheduler.advanceMs(stepMs);
                return done();
            },
            timeoutMs);
    }

    // Starts the task and keeps the event loop going until it ends, for at most 60 seconds. An
    // exception from the task comes out here, in the test, so a call made through run() is also a
    // check that it did not throw. Errors the engine only records have to be read from
    // lastError().
    template <typename T>
    T run(QCoro::Task<T> task, qint64 stepMs = 0)
    {
        auto outcome = observe(std::move(task));
        if (!settle([&] { return outcome->done; }, stepMs, 60'000))
            qFatal("the task did not finish");
        outcome->rethrow();
        if constexpr (!std::is_void_v<T>)
            return std::move(*outcome->value);
    }

    // Serves both the first start and a restart: a new side is onboarded under its name, while one
    // whose storage already holds an onboarding is initialized from it.
    // clearedRecordsStayCleared() relies on the second path to see what was stored.
    void startEngine(Side &side)
    {
        side.engine = run(SyncEngineService::create(side.platform()));
        if (side.engine->isOnboarded())
            run(side.engine->initialize());
        else
            run(side.engine->completeOnboarding(side.name));
    }

    void stopEngine(Side &side)
    {
        // An engine that is already stopping is not shut down a second time, only released.
        if (side.engine && !side.engine->isStopping())
            run(side.engine->shutdown());
        side.engine.reset();
    }

    bool discovered(Side &side, const QString &deviceId)
    {
        for (const DiscoveredPeer &peer : side->discoveredPeers()) {
            if (peer.deviceId == deviceId)
                return true;
        }
        return false;
    }

    // A requests, B accepts; then both hold a control link to the other.
    void pair()
    {
        // Each side has to have found the other first, because requestPairing() takes the
        // discovered peer, not just a device id.
        QVERIFY(settle(
            [&] { return discovered(*_a, _b->deviceId()) && discovered(*_b, _a->deviceId()); }));
        DiscoveredPeer target;
        for (const DiscoveredPeer &peer : (*_a)->discoveredPeers()) {
            if (peer.deviceId == _b->deviceId())
                target = peer;
        }
        QVERIFY(run((*_a)->requestPairing(target)));
        // The session list is read after run() has finished the request, so B's incoming session
        // is there for first() to take.
        QVERIFY(run((*_b)->acceptIncomingSession((*_b)->incomingPairingSessions().first())));
        // Compares whole lists: each side must be connected to the other and to no one else. The
        // step of 100 ms per poll lets time pass on the manual schedulers, so that timed
        // connection work can run.
        QVERIFY(settle(
            [&] {
                return (*_a)->syncSnapshot().connectedDeviceIds == QStringList {_b->deviceId()}
                && (*_b)->syncSnapshot().connectedDeviceIds == QStringList {_a->deviceId()};
            },
            100));
    }

    // Stages the files or folders on A and offers the drafts to B; gives the transfer ids in
    // the order they were sent.
    QStringList send(const QStringList &paths)
    {
        const QList<StagedLocalShare> drafts = run((*_a)->stageLocalPaths(paths));
        QStringList draftIds;
        for (const StagedLocalShare &draft : drafts)
            draftIds.append(draft.draftId);
        return sendDrafts(draftIds);
    }

    // Finds the new transfers by comparing the ids before and after, since the ids are not taken
    // from the send call. Not for use with auto-approval on: it waits for each offer to be seen in
    // waitingForAccept on B, a phase that an approved offer may leave between two polls.
    QStringList sendDrafts(const QStringList &draftIds)
    {
        QStringList before;
        for (const FileTransferRecord &record : (*_a)->transfers())
            before.append(record.transferId);
        run((*_a)->sendStagedFiles(draftIds, _b->deviceId()));
        QStringList sent;
        for (const FileTransferRecord &record : (*_a)->transfers()) {
            // Prepending reverses the engine's list, which gives the order of sending as long as
            // the engine lists its newest record first.
            if (!before.contains(record.transferId))
                sent.prepend(record.transferId);
        }
        // The send call ending on A is not enough for a test that goes on to act on B, so each
        // offer is awaited there as well.
        for (const QString &id : std::as_const(sent)) {
            if (!settle([&] { return _b->isIn(id, TransferPhase::waitingForAccept); }))
                qFatal("an offer did not arrive");
        }
        return sent;
    }

    // Nothing of an unfinished download is left in B's managed folders.
    bool incomingEmpty() const
    {
        // Also holds when the folder was never created.
        return filesBelow(_b->bed.path(QStringLiteral("incoming"))).isEmpty();
    }

    // Adds a paired device that only the raw client plays, on both engines.
    void addMallory()
    {
        PairedPeer mallory;
        mallory.identity.deviceId = text(kMalloryId);
        mallory.identity.displayName = QStringLiteral("Mallory");
        // An address and port where this test starts no server: Mallory can call the engines, but
        // they cannot reach Mallory.
        mallory.host = QStringLiteral("127.0.0.9");
        mallory.port = 9;
        mallory.token = text(kMalloryToken);
        // Written straight into the peer lists, without a pairing. The raw client's requests then
        // pass as those of a paired device, so a refusal comes from the check under test and not
        // from a missing pairing.
        Access::peers(**_a).append(mallory);
        Access::peers(**_b).append(mallory);
    }

    // A request of the raw client as Mallory; gives (status, body).
    std::pair<int, QByteArray> asMallory(Side &to, const QByteArray &method,
        const QByteArray &target, const std::optional<QJsonObject> &body = std::nullopt)
    {
        // Opens a new connection for each request, to the address and port of the side being
        // called.
        RawHttpsClient client(to.bed.apiPort, to.address);
        if (!client.connectEncrypted())
            qFatal("no TLS connection");
        http::Fields fields {{QByteArray(peer_protocol::kProtocolHeader),
                                 QByteArray(peer_protocol::kProtocolVersion)},
            {QByteArray(peer_protocol::kDeviceIdHeader), QByteArray(kMalloryId)},
            {QByteArray(peer_protocol::kTokenHeader), QByteArray(kMalloryToken)}};
        // A request without a body, such as a download, carries no content type.
        if (body)
            fields.append(http::Field {"content-type", "application/json"});
        client.write(rawRequest(method, target, fields, body ? jsonBody(*body) : QByteArray()));
        if (!client.waitForResponse())
            qFatal("no answer");
        return {client.status(), client.body()};
    }

    // Builds an offer for a 4-byte file that does not exist; the tests need only the sender's
    // claim. The source device is a parameter of its own, so an offer can name another device than
    // the one whose token comes with the request.
    QJsonObject offerJson(const QString &transferId, const QString &sourceDeviceId)
    {
        FileTransferOffer offer;
        offer.transferId = transferId;
        offer.sourceDeviceId = sourceDeviceId;
        offer.sourceLabel = QStringLiteral("Mallory");
        offer.fileName = QStringLiteral("evil.txt");
        offer.fileSizeBytes = 4;
        offer.createdAtMs = 1;
        // Made by the product's own toJson() and parsed again into Qt's JSON type, so the forged
        // offer has the same fields as a real one and differs only in its values.
        const QJsonObject json
            = QJsonDocument::fromJson(QByteArray::fromStdString(offer.toJson().dump())).object();
        return QJsonObject {{QStringLiteral("offer"), json}};
    }

private Q_SLOTS:
    void init();
    void cleanup();

    void oneFileWithManualApproval();
    void folderBatchFromTheNotification();
    void failures_data();
    void failures();
    void autoApproveRunsFourAtOnceAndDropsNone();
    void hostilePeerIsRefused();
    void hostileNamesStayInTheDownloadFolder();
    void clearingTheHistoryTakesTheRecordsOut();
    void clearingTheHistoryDeclinesWaitingOffers();
    void queuedAutoApprovalsSkipWhatNoLongerWaits();
    void batchWithClimbingPathsOpensItsOwnFolder();
    void clearedRecordsStayCleared_data();
    void clearedRecordsStayCleared();
};

void TestSyncEngineTransferFlows::init()
{
    // Recording starts before the engines do, so nothing they report while starting is missed.
    _diagnostics = std::make_unique<RecordingDiagnosticsScope>();
    _bus = std::make_shared<FakeDnsSdBus>();
    // Each side has its own loopback address, so the two servers are told apart by host as on a
    // real network. The shared bus is how they discover each other.
    _a = std::make_unique<Side>(0, QStringLiteral("Alpha"), QStringLiteral("127.0.0.2"), _bus);
    _b = std::make_unique<Side>(1, QStringLiteral("Bravo"), QStringLiteral("127.0.0.3"), _bus);
    startEngine(*_a);
    startEngine(*_b);
    // A failed QVERIFY inside pair() returns from pair() only, but Qt Test skips the test function
    // once init() has recorded a failure.
    pair();
}

void TestSyncEngineTransferFlows::cleanup()
{
    // Both engines are stopped before either side is moved away: stopping goes through settle(),
    // which reaches the schedulers by way of _a and _b.
    if (_a)
        stopEngine(*_a);
    if (_b)
        stopEngine(*_b);
    // Moving leaves _a and _b null, so the next init() assigns new sides without destroying the
    // old ones, which live on here.
    _retired.push_back(std::move(_a));
    _retired.push_back(std::move(_b));
    _diagnostics.reset();
}

void TestSyncEngineTransferFlows::oneFileWithManualApproval()
{
    const QString source = _a->bed.path(QStringLiteral("files/report.bin"));
    const QString digest = writeFile(source, 10 * 1024 * 1024);
    const QList<StagedLocalShare> drafts = run((*_a)->stageLocalPaths({source}));
    QCOMPARE(drafts.size(), 1);
    const QString draftId = drafts.first().draftId;

    // Repeats and blanks are dropped: one offer.
    const QStringList sent = sendDrafts({draftId, QStringLiteral("  "), draftId});
    // Three strings went in, the same id twice and one blank, and a single transfer came out.
    QCOMPARE(sent.size(), 1);
    const QString id = sent.first();
    QCOMPARE(_a->record(id)->phase, TransferPhase::waitingForAccept);
    QVERIFY(settle([&] { return !_b->bed.host->transferNotifications.isEmpty(); }));
    QCOMPARE(_b->bed.host->transferNotifications.first(),
        (QStringList {QStringLiteral("report.bin"), QStringLiteral("Alpha"), id}));

    // run() returns when the whole accept is over, download and saving included, so B's record can
    // be checked at once. What A knows arrives as a report over the network and has to be polled
    // for.
    run((*_b)->acceptIncomingFile(id));
    QVERIFY(!(*_b)->lastError());
    const FileTransferRecord received = *_b->record(id);
    QCOMPARE(received.phase, TransferPhase::saved);
    const QString saved = _b->downloads() + QStringLiteral("/report.bin");
    QCOMPARE(received.savedPath, std::optional(saved));
    QCOMPARE(fileSha256(saved), digest);
    QVERIFY(settle([&] { return _a->isIn(id, TransferPhase::saved); }));
    // The draft leaves A's list once the transfer has been saved on the other side.
    QVERIFY(settle([&] { return (*_a)->transferDrafts().isEmpty(); }));
    QVERIFY(QFile::exists(source)); // the user's own file stays
    QVERIFY(settle([&] { return _b->bed.host->successNotifications.size() == 1; }));
    QCOMPARE(_b->bed.host->successNotifications.first(),
        (QStringList {QStringLiteral("report.bin"), saved}));
    QVERIFY(_diagnostics->find(QStringLiteral("file_transfer_completed")));

    // Accepting again is refused.
    run((*_b)->acceptIncomingFile(id));
    // The refusal is reported through lastError(); run() would have rethrown an exception.
    QCOMPARE((*_b)->lastError(), std::optional(text(Coordinator::kBeingProcessedText)));

    // The same name again gets a number.
    const QString second = send({source}).first();
    run((*_b)->acceptIncomingFile(second));
    // The record takes on the name the file was really saved under: report.bin is taken, so the
    // number goes before the extension.
    QCOMPARE(_b->record(second)->fileName, QStringLiteral("report(1).bin"));
    QCOMPARE(fileSha256(_b->downloads() + QStringLiteral("/report(1).bin")), digest);
    QVERIFY(incomingEmpty());
}

void TestSyncEngineTransferFlows::folderBatchFromTheNotification()
{
    const QString photos = _a->bed.path(QStringLiteral("files/Photos"));
    QHash<QString, QString> digests;
    digests.insert(
        QStringLiteral("Photos/a.jpg"), writeFile(photos + QStringLiteral("/a.jpg"), 40'000));
    digests.insert(QStringLiteral("Photos/sub/b.png"),
        writeFile(photos + QStringLiteral("/sub/b.png"), 80'000));
    digests.insert(
        QStringLiteral("Photos/.hidden"), writeFile(photos + QStringLiteral("/.hidden"), 4));

    const QStringList ids = send({photos});
    // Three offers for one folder show that the hidden file and the one in the subfolder are sent
    // too.
    QCOMPARE(ids.size(), 3);
    const QString batchId = _b->record(ids.first())->batchId.value_or(QString());
    QVERIFY(!batchId.isEmpty());
    const QString notificationId = QStringLiteral("batch:") + batchId;

    // One notification, its label growing from the first file to the folder.
    QVERIFY(settle([&] { return _b->bed.host->transferNotifications.size() == 3; }));
    // All three carry the same id, made from the batch and not from a transfer, so they stand for
    // one notification that is shown again.
    for (const QStringList &shown : std::as_const(_b->bed.host->transferNotifications))
        QCOMPARE(shown.at(2), notificationId);
    QCOMPARE(_b->bed.host->transferNotifications.last().first(), QStringLiteral("Folder: Photos"));

    // Plays the user's tap on the notification. The parameter is called transferId but holds the
    // batch's notification id, and that one action has to accept all three files.
    ServiceAction action;
    action.action = QStringLiteral("ACCEPT_TRANSFER");
    action.params.insert(QStringLiteral("transferId"), notificationId);
    _b->bed.host->actionEvents.add(action);
    QVERIFY(settle([&] {
        return std::all_of(ids.cbegin(), ids.cend(),
            [&](const QString &id) { return _b->isIn(id, TransferPhase::saved); });
    }));
    // The keys are paths relative to the download folder and begin with Photos/, so this also
    // checks that the folder structure was rebuilt.
    for (auto it = digests.cbegin(); it != digests.cend(); ++it)
        QCOMPARE(fileSha256(_b->downloads() + QLatin1Char('/') + it.key()), it.value());
    QVERIFY(settle([&] { return !_b->bed.host->successNotifications.isEmpty(); }));
    // The whole list is compared: one message for the batch, which names the folder, instead of
    // one for each file.
    QCOMPARE(_b->bed.host->successNotifications,
        (QList<QStringList> {
            {QStringLiteral("Folder: Photos"), _b->downloads() + QStringLiteral("/Photos")}}));

    // Loose files of one batch are counted.
    QStringList loose;
    for (const QString &name :
        {QStringLiteral("x.txt"), QStringLiteral("y.txt"), QStringLiteral("z.txt")}) {
        loose.append(_a->bed.path(QStringLiteral("files/") + name));
        writeFile(loose.last(), 8);
    }
    // The three entries of the first batch are removed, so that the count of 3 below is about the
    // new batch alone.
    _b->bed.host->transferNotifications.clear();
    QCOMPARE(send(loose).size(), 3);
    QVERIFY(settle([&] { return _b->bed.host->transferNotifications.size() == 3; }));
    QCOMPARE(_b->bed.host->transferNotifications.last().first(), QStringLiteral("3 files"));
    QVERIFY(incomingEmpty());
}

void TestSyncEngineTransferFlows::failures_data()
{
    // An empty text does not mean an empty message. For the receiver it leaves the message
    // unchecked. For the sender it means that only the failed phase is checked, except in the
    // unpairedAtAccept row, where the sender's record must not change.
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("receiverText");
    QTest::addColumn<QString>("senderText");
    QTest::newRow("cancel while downloading") << "cancel" << text(Coordinator::kCancelledHereText)
                                              << text(Coordinator::kCancelledByReceiverText);
    QTest::newRow("same size, other bytes")
        << "corrupt" << QStringLiteral("Downloaded file checksum mismatch.")
        << QStringLiteral("Downloaded file checksum mismatch.");
    QTest::newRow("file shrinks while served") << "shrink" << QString() << QString();
    QTest::newRow("sender unpairs while streaming")
        << "unpairSending" << QString() << text(Coordinator::kTargetRevokedText);
    QTest::newRow("receiver unpairs before accepting")
        << "unpairWaiting" << text(Coordinator::kSourceRevokedText)
        << text(Coordinator::kTargetRevokedText);
    QTest::newRow("sender no longer paired at accept")
        << "unpairedAtAccept" << text(Coordinator::kSourceUnpairedText) << QString();
    // Networking being restarted: the record must not stay "preparing" for good.
    QTest::newRow("accept while networking restarts")
        << "noClient" << text(Coordinator::kNotReadyText) << text(Coordinator::kNotReadyText);
}

void TestSyncEngineTransferFlows::failures()
{
    QFETCH(QString, scenario);
    QFETCH(QString, receiverText);
    QFETCH(QString, senderText);
    // These three scenarios step in while bytes are flowing and get 32 MiB; the others need only
    // 300,000 bytes.
    const bool streams = scenario == QLatin1String("cancel") || scenario == QLatin1String("shrink")
        || scenario == QLatin1String("unpairSending");
    // Large enough that the test sees the download under way.
    const qint64 size = streams ? qint64(32) * 1024 * 1024 : 300'000;
    const QString source = _a->bed.path(QStringLiteral("files/data.bin"));
    const QString digest = writeFile(source, size);
    const QList<StagedLocalShare> drafts = run((*_a)->stageLocalPaths({source}));
    if (scenario == QLatin1String("corrupt")) {
        // The offer carries the file's checksum; then the file changes, keeping its size.
        Access::drafts(**_a)[0] = drafts.first().copyWith(digest, size, QString());
        // New random bytes of the same length: the size still fits the offer, so only the checksum
        // can give the change away.
        writeFile(source, size);
    }
    const QString id = sendDrafts({drafts.first().draftId}).first();

    // Here nothing is accepted: unpairing alone has to end the waiting offer on both sides.
    if (scenario == QLatin1String("unpairWaiting")) {
        run((*_b)->unpair(_a->deviceId()));
    } else if (scenario == QLatin1String("unpairedAtAccept")) {
        // Empties B's peer list directly instead of calling unpair(), so A gets no word of it and
        // B finds out only when it accepts.
        Access::peers(**_b).clear();
        run((*_b)->acceptIncomingFile(id));
        QVERIFY(!(*_b)->lastError());
    } else {
        if (scenario == QLatin1String("noClient"))
            Access::dropHttpClient(**_b);
        // Started but not awaited, because the scenarios below have to act while the accept is
        // still running.
        auto accept = observe((*_b)->acceptIncomingFile(id));
        if (streams) {
            // Both sides must be in mid-transfer. B alone would not do, as the step that follows
            // may act on A's half.
            QVERIFY(settle([&] {
                return _b->isIn(id, TransferPhase::downloading)
                    && _a->isIn(id, TransferPhase::sending);
            }));
            // Guards the test itself: had the download ended already, the step below would prove
            // nothing.
            QVERIFY(!accept->done);
            if (scenario == QLatin1String("cancel")) {
                run((*_b)->cancelIncomingFile(id));
            } else if (scenario == QLatin1String("shrink")) {
                // Cuts the file from 32 MiB to 16 MiB while A is serving it, so the promised size
                // can no longer be delivered.
                QFile file(source);
                QVERIFY(file.resize(size / 2));
            } else {
                run((*_a)->unpair(_b->deviceId()));
            }
        }
        // Only the end of the accept is awaited, not its success; the outcome is read from the
        // records.
        QVERIFY(settle([&] { return accept->done; }));
        if (scenario == QLatin1String("noClient"))
            QVERIFY((*_b)->lastError().value_or(QString()).contains(receiverText));
    }

    QVERIFY(settle([&] { return _b->isIn(id, TransferPhase::failed); }));
    const FileTransferRecord received = *_b->record(id);
    if (!receiverText.isEmpty())
        QVERIFY2(received.failureMessage.value_or(QString()).contains(receiverText),
            qPrintable(received.failureMessage.value_or(QString())));
    // A failed transfer must not point the user to a saved file.
    QVERIFY(!received.savedPath);
    if (!senderText.isEmpty()) {
        QVERIFY(settle([&] { return _a->isIn(id, TransferPhase::failed); }));
        QVERIFY2(_a->record(id)->failureMessage.value_or(QString()).contains(senderText),
            qPrintable(_a->record(id)->failureMessage.value_or(QString())));
    } else if (scenario == QLatin1String("unpairedAtAccept")) {
        // The sender is not told.
        QTest::qWait(50);
        // That nothing arrives cannot be polled for, so a short wait gives an unwanted report time
        // to come in before the phase is checked.
        QCOMPARE(_a->record(id)->phase, TransferPhase::waitingForAccept);
    } else {
        QVERIFY(settle([&] { return _a->isIn(id, TransferPhase::failed); }));
    }
    // Nothing was kept as if it had arrived, and no partial file is left.
    QVERIFY(filesBelow(_b->downloads()).isEmpty());
    QVERIFY(settle([&] { return incomingEmpty(); }));
    // Each way of failing has to release the sender's session too, or it would outlive the
    // transfer.
    QCOMPARE(Access::transferCoordinator(**_a).outgoingSessionCount(), 0);
}

void TestSyncEngineTransferFlows::autoApproveRunsFourAtOnceAndDropsNone()
{
    // Far more files than may run at once, so most offers have to queue. The sizes grow by 4 bytes
    // per file, from 2,048 to 2,644, which keeps them whole words for randomBytes().
    constexpr int kFiles = 150;
    const QString folder = _a->bed.path(QStringLiteral("files/Many"));
    for (int i = 0; i < kFiles; ++i)
        writeFile(
            folder + QStringLiteral("/f%1.bin").arg(i, 3, 10, QLatin1Char('0')), 2'048 + 4 * i);
    // Set before anything is sent, so that it covers the first offer as well.
    run((*_b)->setAutoApproveDownloadsEnabled(true));
    const QList<StagedLocalShare> drafts = run((*_a)->stageLocalPaths({folder}));
    QCOMPARE(drafts.size(), kFiles);
    QStringList draftIds;
    for (const StagedLocalShare &draft : drafts)
        draftIds.append(draft.draftId);
    // Offers go out one after another while the first downloads already run.
    auto sending = observe((*_a)->sendStagedFiles(draftIds, _b->deviceId()));
    // The sending is awaited with observe() and a limit of 180 seconds, as run() would give up
    // after 60.
    QVERIFY(settle([&] { return sending->done; }, 0, 180'000));
    sending->rethrow();

    const QString target = _b->downloads() + QStringLiteral("/Many");
    // Counts finished files in the target folder, which is the proof that no queued offer was
    // dropped.
    QVERIFY(settle([&] { return filesBelow(target).size() == kFiles; }, 0, 180'000));
    const Coordinator &coordinator = Access::transferCoordinator(**_b);
    // The last file can be in place a moment before its download gives up its slot, so the counter
    // is polled.
    QVERIFY(settle([&] { return coordinator.autoApprovedRunning() == 0; }));
    // The peak must be at least 1, which shows that the files came through auto-approval and that
    // the upper limit below was really put to the test.
    QVERIFY(coordinator.autoApprovedPeak() >= 1);
    QVERIFY(coordinator.autoApprovedPeak() <= Coordinator::kMaxAutoApprovedDownloads);
    // Nobody has to be asked about an offer that is approved automatically.
    QVERIFY(_b->bed.host->transferNotifications.isEmpty());
    QVERIFY(!(*_b)->lastError());
    QVERIFY(incomingEmpty());
    QVERIFY(settle([&] { return (*_a)->transferDrafts().isEmpty(); }));
}

void TestSyncEngineTransferFlows::hostilePeerIsRefused()
{
    addMallory();
    const QString source = _a->bed.path(QStringLiteral("files/note.txt"));
    writeFile(source, 4'000);
    const QString id = send({source}).first();
    // Remembered so that a forged report is caught even if it only touches the record and leaves
    // its phase alone.
    const qint64 updatedAtMs = _b->record(id)->updatedAtMs;
    const qsizetype count = (*_b)->transfers().size();

    const QByteArray offer = peer_protocol::kFileOfferPath;
    const QByteArray status = peer_protocol::kFileStatusPath;
    const QByteArray download = peer_protocol::kFileDownloadPathPrefix;
    // A forged source, an id that is a path, and a reused id of another device: refused.
    QCOMPARE(
        asMallory(*_b, "POST", offer, offerJson(QStringLiteral("f0rged"), _a->deviceId())).first,
        500);
    QCOMPARE(
        asMallory(*_b, "POST", offer, offerJson(QStringLiteral("../../x"), text(kMalloryId))).first,
        500);
    // The id belongs to a real offer from A. Accepting it from Mallory would hand that record to
    // another sender, which the source check below rules out.
    QCOMPARE(asMallory(*_b, "POST", offer, offerJson(id, text(kMalloryId))).first, 500);
    QCOMPARE((*_b)->transfers().size(), count);
    QCOMPARE(_b->record(id)->sourceDeviceId, _a->deviceId());

    // A status report from a device that is not the counterpart changes nothing on either side.
    const QJsonObject failed {{QStringLiteral("transferId"), id},
        {QStringLiteral("phase"), QStringLiteral("failed")},
        {QStringLiteral("message"), QStringLiteral("forged")}};
    // The report is sent to both ends of the transfer, as each has its own record and must compare
    // the caller with its own counterpart.
    QCOMPARE(asMallory(*_b, "POST", status, failed).first, 500);
    QCOMPARE(asMallory(*_a, "POST", status, failed).first, 500);
    QCOMPARE(_b->record(id)->phase, TransferPhase::waitingForAccept);
    QCOMPARE(_b->record(id)->updatedAtMs, updatedAtMs);
    QCOMPARE(_a->record(id)->phase, TransferPhase::waitingForAccept);

    // Downloads by another device than the target, or of ids that are no transfer here.
    const auto mismatch = asMallory(*_a, "GET", download + id.toUtf8());
    QCOMPARE(mismatch.first, 500);
    // The text shows that the target check refused the download, since a status of 500 alone could
    // have other causes.
    QVERIFY(mismatch.second.contains(Coordinator::kTargetMismatchText));
    QCOMPARE(_a->record(id)->phase, TransferPhase::waitingForAccept);
    // %2F is an encoded slash, so the id decodes to ../../x. Either answer is a refusal; which one
    // comes depends on whether the route or the id lookup turns it down.
    const auto escaped = asMallory(*_a, "GET", download + "..%2F..%2Fx");
    QVERIFY(escaped.first == 500 || escaped.first == 404);

    // A finished transfer is not served again.
    run((*_b)->acceptIncomingFile(id));
    QVERIFY(settle([&] { return _a->isIn(id, TransferPhase::saved); }));
    // Asks the coordinator directly, in the name of the rightful receiver B, so the refusal can
    // only be due to the transfer being over.
    auto again = observe(Access::transferCoordinator(**_a).onFileDownload(id, _b->deviceId()));
    QVERIFY(settle([&] { return again->done; }));
    QVERIFY(again->failure);
    QCOMPARE(describeFailure(again->failure),
        QStringLiteral("HttpException: ") + text(Coordinator::kNotFoundText));
    // The refused request must not turn a saved transfer into a failed one.
    QCOMPARE(_a->record(id)->phase, TransferPhase::saved);
}

void TestSyncEngineTransferFlows::hostileNamesStayInTheDownloadFolder()
{
    // A sender whose names try to climb out of the download folder.
    const QString first = _a->bed.path(QStringLiteral("files/one.bin"));
    const QString second = _a->bed.path(QStringLiteral("files/two.bin"));
    const QString digestOne = writeFile(first, 1'000);
    const QString digestTwo = writeFile(second, 2'000);
    // Staged in two calls, so that index 0 is surely one.bin and index 1 two.bin.
    QList<StagedLocalShare> drafts = run((*_a)->stageLocalPaths({first}));
    drafts += run((*_a)->stageLocalPaths({second}));
    QCOMPARE(drafts.size(), 2);
    // Changes A's own drafts by reference, so the offers carry the hostile names while the content
    // stays that of the real files.
    for (StagedLocalShare &draft : Access::drafts(**_a)) {
        if (draft.draftId == drafts.at(0).draftId) {
            draft.fileName = QStringLiteral("x");
            draft.relativePath = QStringLiteral("../../etc/x");
        } else {
            // A name that is nothing but "..", with no relative path to fall back on.
            draft.fileName = QStringLiteral("..");
            draft.relativePath = std::nullopt;
        }
    }
    const QStringList ids = sendDrafts({drafts.at(0).draftId, drafts.at(1).draftId});
    for (const QString &id : ids) {
        run((*_b)->acceptIncomingFile(id));
        QVERIFY2(
            _b->isIn(id, TransferPhase::saved), qPrintable((*_b)->lastError().value_or(QString())));
    }
    // The climbing parts are dropped and the rest is kept: ../../etc/x is saved as etc/x below the
    // download folder.
    QCOMPARE(fileSha256(_b->downloads() + QStringLiteral("/etc/x")), digestOne);
    const QStringList saved = filesBelow(_b->downloads());
    QCOMPARE(saved.size(), 2);
    QVERIFY(saved.contains(QStringLiteral("etc/x")));
    // Nothing landed beside the download folder.
    QCOMPARE(filesBelow(_b->bed.path(QStringLiteral("downloads"))).size(), 2);
    // Where the path would have led if followed: two levels up from downloads/Paxlume is the root
    // of the test bed, then etc.
    QVERIFY(!QFileInfo::exists(_b->bed.path(QStringLiteral("etc"))));
    bool foundTwo = false;
    // The name B chose in place of ".." is left open; the file is recognised by its checksum.
    for (const QString &path : saved)
        foundTwo = foundTwo || fileSha256(_b->downloads() + QLatin1Char('/') + path) == digestTwo;
    QVERIFY(foundTwo);
}

// Clearing the history takes every transfer record out; drafts stay.
void TestSyncEngineTransferFlows::clearingTheHistoryTakesTheRecordsOut()
{
    const QString source = _a->bed.path(QStringLiteral("files/notes.txt"));
    writeFile(source, 4096);
    const QString id = send({source}).first();
    QVERIFY(_b->isIn(id, TransferPhase::waitingForAccept));
    const QString own = _b->bed.path(QStringLiteral("files/own.txt"));
    writeFile(own, 1024);
    // A draft of B's own, to show that clearing removes transfers and not what the user has staged
    // for sending.
    QCOMPARE(run((*_b)->stageLocalPaths({own})).size(), 1);

    run((*_b)->clearHistory());
    QVERIFY((*_b)->transfers().isEmpty());
    QCOMPARE((*_b)->transferDrafts().size(), 1);
    QVERIFY(incomingEmpty());
}

// Clearing the history declines every offer that waits as a rejection does: each sender, one of
// them out of reach, hears of it, and its transfer ends as a rejected one does; the offers'
// notifications go. A transfer the receiver already saved stays saved on the sender's side.
void TestSyncEngineTransferFlows::clearingTheHistoryDeclinesWaitingOffers()
{
    // Sends a single file per call, so each offer has a notification under its own transfer id and
    // not under that of a batch.
    const auto offer = [&](const QString &name) {
        const QString path = _a->bed.path(QStringLiteral("files/") + name);
        writeFile(path, 4096);
        return send({path}).first();
    };
    const QString rejected = offer(QStringLiteral("rejected.txt"));
    // An ordinary rejection comes first and serves as the model: the offers declined by clearing
    // must end with the same phase and message.
    run((*_b)->rejectIncomingFile(rejected));
    QVERIFY(settle([&] { return _a->isIn(rejected, TransferPhase::rejected); }));
    const QString saved = offer(QStringLiteral("saved.txt"));
    run((*_b)->acceptIncomingFile(saved));
    QVERIFY(settle([&] { return _a->isIn(saved, TransferPhase::saved); }));
    const QStringList waiting {offer(QStringLiteral("one.txt")), offer(QStringLiteral("two.txt"))};
    addMallory();
    const QString fromMallory = QStringLiteral("mallory-offer");
    QCOMPARE(asMallory(*_b, "POST", peer_protocol::kFileOfferPath,
                 offerJson(fromMallory, text(kMalloryId)))
                 .first,
        200);
    QVERIFY(_b->isIn(fromMallory, TransferPhase::waitingForAccept));
    // Forgets the host calls made so far, so that the cancellations found below come from clearing
    // the history.
    _b->bed.host->calls.clear();

    run((*_b)->clearHistory());
    QVERIFY((*_b)->transfers().isEmpty());
    const FileTransferRecord reference = *_a->record(rejected);
    for (const QString &id : waiting) {
        QVERIFY(settle([&] { return _a->isIn(id, TransferPhase::rejected); }));
        QCOMPARE(_a->record(id)->failureMessage, reference.failureMessage);
    }
    QVERIFY(_a->isIn(saved, TransferPhase::saved));
    // Sent, rejected and declined alike: no draft stays behind on A once its transfer has ended.
    QVERIFY(settle([&] { return (*_a)->transferDrafts().isEmpty(); }));
    // Mallory cannot be reached, and its notification must go all the same.
    for (const QString &id : waiting + QStringList {fromMallory})
        QVERIFY(_b->bed.host->calls.contains(QStringLiteral("cancelNotification ") + id));
}

// Clearing the history while a transfer is under way, on either side and in each of its phases:
// the work in flight ends without bringing its record back, in memory or in storage, no partial
// file is left, and the sender's draft with its staged copy stays sendable.
void TestSyncEngineTransferFlows::clearedRecordsStayCleared_data()
{
    QTest::addColumn<bool>("onReceiver");
    QTest::addColumn<int>("phaseValue");
    QTest::newRow("incoming waiting") << true << int(TransferPhase::waitingForAccept);
    QTest::newRow("incoming preparing") << true << int(TransferPhase::preparing);
    QTest::newRow("incoming downloading") << true << int(TransferPhase::downloading);
    QTest::newRow("incoming verifying") << true << int(TransferPhase::verifying);
    QTest::newRow("incoming saving") << true << int(TransferPhase::saving);
    QTest::newRow("outgoing offered") << false << int(TransferPhase::offered);
    QTest::newRow("outgoing waiting") << false << int(TransferPhase::waitingForAccept);
    QTest::newRow("outgoing preparing") << false << int(TransferPhase::preparing);
    QTest::newRow("outgoing sending") << false << int(TransferPhase::sending);
}

void TestSyncEngineTransferFlows::clearedRecordsStayCleared()
{
    QFETCH(bool, onReceiver);
    QFETCH(int, phaseValue);
    const auto phase = TransferPhase(phaseValue);
    // The side whose history is cleared; the file always goes from A to B.
    Side &clearing = onReceiver ? *_b : *_a;
    const QString source = _a->bed.path(QStringLiteral("files/big.bin"));
    writeFile(source, qint64(32) * 1024 * 1024);
    const StagedLocalShare draft = run((*_a)->stageLocalPaths({source})).first();

    // Preparing, verifying and saving pass without a wait of their own but their record's
    // write: the clearing side's write queue is held shut so that the history is cleared in
    // those phases.
    Completer<void> downloaded;
    Completer<void> verified;
    // Queues a task that does nothing but wait for the gate, so each write queued after it waits
    // too. A phase whose record has to be written before the work goes on then lasts until the
    // gate is completed.
    const auto hold = [](Side &side, const Completer<void> &gate) {
        spawn(Access::enqueuePersistenceTask(
                  *side.engine, [future = gate.future()] { return waitFor(future); }),
            QStringLiteral("holding the write queue"));
    };
    // Doubles as a flag: as long as it is null the history has not been cleared, and the stages
    // below use that to clear it just once.
    std::shared_ptr<Outcome<void>> cleared;
    const auto clear = [&] { cleared = observe(clearing->clearHistory()); };

    QString id;
    auto sending = observe((*_a)->sendStagedFiles({draft.draftId}, _b->deviceId()));
    // The offered phase can be over by the time the send call returns, so the clearing is started
    // from inside the poll, as soon as the phase is seen.
    QVERIFY(settle([&] {
        if (id.isEmpty() && !(*_a)->transfers().isEmpty())
            id = (*_a)->transfers().first().transferId;
        if (phase == TransferPhase::offered && !cleared && _a->isIn(id, phase))
            clear();
        return sending->done;
    }));
    // Also holds in the row that cleared A during offered: the offer was on its way and still
    // reaches B.
    QVERIFY(settle([&] { return _b->isIn(id, TransferPhase::waitingForAccept); }));
    if (phase == TransferPhase::waitingForAccept)
        clear();

    // The gate has to be shut before the accept starts, or the record could pass through preparing
    // between two polls.
    if (phase == TransferPhase::preparing)
        hold(clearing, downloaded);
    std::shared_ptr<Outcome<void>> accept;
    // In the "incoming waiting" row the clearing may already have taken the record out of B; then
    // there is nothing to accept and accept stays null.
    if (_b->record(id))
        accept = observe((*_b)->acceptIncomingFile(id));
    if (!cleared) {
        const bool gated
            = onReceiver && (phase == TransferPhase::verifying || phase == TransferPhase::saving);
        if (gated) {
            // The queue is held only once the download is running; held earlier, it would stop the
            // transfer in preparing.
            QVERIFY(settle([&] { return _b->isIn(id, TransferPhase::downloading); }));
            hold(*_b, downloaded);
            QVERIFY(settle([&] { return _b->isIn(id, TransferPhase::verifying); }));
            // The second gate is queued while the first is still shut. The queue then reads: first
            // gate, write of verifying, second gate, write of saving. Opening the first lets
            // verifying through and stops the work in saving.
            if (phase == TransferPhase::saving) {
                hold(*_b, verified);
                downloaded.complete();
            }
        }
        QVERIFY(settle([&] { return clearing.isIn(id, phase); }));
        clear();
        // Both gates open only after the clearing has begun, and they have to open, since the
        // writes held behind them could otherwise never finish. In rows that held nothing this has
        // no effect on the queue.
        downloaded.complete();
        verified.complete();
    }
    // The accept may end in any way once its record is gone, so just its end is awaited; only the
    // clearing itself has to succeed.
    QVERIFY(settle([&] { return cleared->done && (!accept || accept->done); }));
    cleared->rethrow();

    // What the other side ends with says that the work on the clearing side is over too.
    Side &other = onReceiver ? *_a : *_b;
    if (accept) {
        QVERIFY(settle([&] {
            const auto record = other.record(id);
            return record && isTerminalPhase(record->phase);
        }));
    }
    // Only an offer that still waited is declined; work already under way ends otherwise.
    if (onReceiver) {
        QVERIFY(settle([&] {
            const auto record = _a->record(id);
            return record && isTerminalPhase(record->phase);
        }));
        // Compares two truth values, so it checks both directions: rejected if the offer was still
        // waiting, and anything but rejected if work had begun.
        QCOMPARE(_a->isIn(id, TransferPhase::rejected), phase == TransferPhase::waitingForAccept);
    }
    QVERIFY(!clearing.record(id));
    QVERIFY(settle([&] { return incomingEmpty(); }));
    // A restart reads the records back from storage. A late write by the work that was in flight
    // would show up here, even though the record was gone from memory.
    stopEngine(clearing);
    startEngine(clearing);
    QVERIFY(!clearing.record(id));
    if (!onReceiver) {
        QCOMPARE((*_a)->transferDrafts().size(), 1);
        const QString staged = (*_a)->transferDrafts().first().stagedPath;
        // An empty path means that the draft has no staged copy; if it has one, the file must
        // still be there for the draft to be sent again.
        QVERIFY(staged.isEmpty() || QFileInfo::exists(staged));
    }
}

// Offers that wait behind the auto-approve limit and are rejected meanwhile are skipped quietly
// when their turn comes.
void TestSyncEngineTransferFlows::queuedAutoApprovalsSkipWhatNoLongerWaits()
{
    run((*_b)->setAutoApproveDownloadsEnabled(true));
    QStringList paths;
    // The first files, as many as the limit allows, have 8 MiB each to keep all the slots busy;
    // the two after them have 64 bytes and have to queue.
    for (int i = 0; i < Coordinator::kMaxAutoApprovedDownloads + 2; ++i) {
        paths.append(_a->bed.path(QStringLiteral("files/f%1.bin").arg(i)));
        writeFile(paths.last(), i < Coordinator::kMaxAutoApprovedDownloads ? 8 * 1024 * 1024 : 64);
    }
    const QList<StagedLocalShare> drafts = run((*_a)->stageLocalPaths(paths));
    QStringList draftIds;
    for (const StagedLocalShare &draft : drafts)
        draftIds.append(draft.draftId);
    auto sending = observe((*_a)->sendStagedFiles(draftIds, _b->deviceId()));
    const Coordinator &coordinator = Access::transferCoordinator(**_b);
    QStringList rejected;
    QVERIFY(settle([&] {
        // Acts only while every slot is taken, since an offer seen waiting then is in the queue
        // and not about to start.
        if (coordinator.autoApprovedRunning() == Coordinator::kMaxAutoApprovedDownloads) {
            for (const FileTransferRecord &record : (*_b)->transfers()) {
                // The rejection runs in the background, so the next poll may still find the offer
                // waiting; the list keeps it from being rejected twice.
                if (record.phase == TransferPhase::waitingForAccept
                    && !rejected.contains(record.transferId)) {
                    rejected.append(record.transferId);
                    spawn((*_b)->rejectIncomingFile(record.transferId),
                        QStringLiteral("rejecting a queued offer"));
                }
            }
        }
        // The count has to be right as well: with some offers yet to arrive, all the records so
        // far could be finished too early.
        return sending->done && (*_b)->transfers().size() == paths.size()
            && std::all_of((*_b)->transfers().cbegin(), (*_b)->transfers().cend(),
                [](const FileTransferRecord &record) { return isTerminalPhase(record.phase); });
    }));
    // Without at least one rejection the test would pass without having tried the queue.
    QVERIFY(!rejected.isEmpty());
    for (const QString &id : std::as_const(rejected))
        QCOMPARE(_b->record(id)->phase, TransferPhase::rejected);
    QVERIFY(settle([&] { return coordinator.autoApprovedRunning() == 0; }));
    // Skipping a rejected offer must not look like a failed accept to the user.
    QVERIFY2(!(*_b)->lastError(), qPrintable((*_b)->lastError().value_or(QString())));
}

// The saved notification of a batch whose relative paths climb ("..") opens the folder the
// files were saved in, inside the download folder.
void TestSyncEngineTransferFlows::batchWithClimbingPathsOpensItsOwnFolder()
{
    const QString first = _a->bed.path(QStringLiteral("files/a.bin"));
    const QString second = _a->bed.path(QStringLiteral("files/b.bin"));
    writeFile(first, 1'000);
    writeFile(second, 2'000);
    QList<StagedLocalShare> drafts = run((*_a)->stageLocalPaths({first}));
    drafts += run((*_a)->stageLocalPaths({second}));
    for (StagedLocalShare &draft : Access::drafts(**_a)) {
        // The files were staged separately, so they are made one batch by hand. Their paths climb
        // once with slashes and once with backslashes, yet both lead to a Photos folder.
        draft.batchId = QStringLiteral("climbing");
        draft.relativePath = draft.draftId == drafts.at(0).draftId
            ? QStringLiteral("../../Photos/a.bin")
            : QStringLiteral("..\\..\\Photos/b.bin");
    }
    const QStringList ids = sendDrafts({drafts.at(0).draftId, drafts.at(1).draftId});
    for (const QString &id : ids)
        run((*_b)->acceptIncomingFile(id));
    QVERIFY(settle([&] { return !_b->bed.host->successNotifications.isEmpty(); }));
    // The entry holds the label and then the path to open. value(1) gives an empty string if the
    // path is missing, so the check below fails instead of crashing.
    const QString opened = _b->bed.host->successNotifications.first().value(1);
    // The slash at the end matters: it rules out the download folder itself and a neighbour whose
    // name merely begins the same, such as downloads/Paxlume2.
    QVERIFY2(opened.startsWith(_b->downloads() + QLatin1Char('/')), qPrintable(opened));
    QVERIFY2(QFileInfo(opened).isDir(), qPrintable(opened));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSyncEngineTransferFlows)
#include "tst_sync_engine_transfer_flows.moc"
