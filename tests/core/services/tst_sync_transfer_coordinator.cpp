// SyncTransferCoordinator alone, behind a small fake of its engine context: a real SQLite file
// and preferences file for the store, real files in a temporary folder, a fake host for
// notifications and shares, a manual clock. Messages to peers are answered by the fake; a
// download from a real peer is covered by the engine pair tests.

#include "support/async_test_support.h"
#include "support/fake_engine_host.h"
#include "support/fake_secure_store.h"

#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "core/services/storage_service.h"
#include "core/services/sync_exceptions.h"
#include "core/services/sync_network.h"
#include "core/services/sync_transfer_coordinator.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

const QString kLocalId = QStringLiteral("desk-1");
const QString kPeerId = QStringLiteral("phone-1");

// The engine as the coordinator sees it: what it was asked, and what the test sets.
class FakeTransferContext final : public SyncTransferContext {
public:
    // The tests write these fields directly, even after the coordinator has taken ownership, and
    // the getters below hand out the current value at each call.
    QList<PairedPeer> peers;
    bool paused = false;
    bool autoApprove = false;
    QString downloadFolder;
    // What the next sends answer; none delivers.
    std::optional<QString> refusal;
    // Refused messages are listed too, because sendToPeer appends before it decides on the
    // outcome.
    QList<PeerMessage> sent;
    QStringList errors;
    int changes = 0;
    std::optional<qint64> syncedAtMs;
    // None: the networking is not running.
    SyncHttpClient *client = nullptr;

    DeviceIdentity localIdentity() const override
    {
        DeviceIdentity identity;
        identity.deviceId = kLocalId;
        identity.displayName = QStringLiteral("Desk");
        return identity;
    }
    bool outboundPaused() const override { return paused; }
    bool autoApproveEnabled() const override { return autoApprove; }
    QString incomingDownloadDirectory() const override { return downloadFolder; }
    // Returns a copy, or nullopt for an id that is not listed, which is the case behind the
    // "stranger" send in sendFailures.
    std::optional<PairedPeer> findPeer(const QString &deviceId) const override
    {
        for (const PairedPeer &peer : peers) {
            if (peer.identity.deviceId == deviceId)
                return peer;
        }
        return std::nullopt;
    }
    SyncHttpClient *httpClient() const override { return client; }
    // Parameters are taken by value so that the coroutine frame keeps its own copies across the
    // suspension below.
    QCoro::Task<PeerSendOutcome> sendToPeer(PairedPeer, PeerMessage message) override
    {
        sent.append(message);
        // Suspends so that the answer comes in a later turn. The coordinator therefore cannot rely
        // on a send finishing at once.
        co_await laterTurn();
        PeerSendOutcome outcome;
        // A refusal travels inside the outcome as a stored exception and is not thrown, so the
        // awaiting code must inspect the result. The text is not cleared after use and applies to
        // further sends until the test resets it.
        if (refusal) {
            outcome.refused = true;
            outcome.error = std::make_exception_ptr(HttpException(*refusal));
        } else {
            outcome.delivered = true;
        }
        co_return outcome;
    }
    QCoro::Task<void> queueWrite(std::function<QCoro::Task<void>()> write) override
    {
        // There is no queue: the write runs at once and its failure reaches the caller. Awaiting
        // it here keeps the function object, and whatever it captured, alive in this frame until
        // the write ends.
        co_await write();
    }
    void emitChange() override { ++changes; }
    void setError(QString text) override { errors.append(text); }
    void markSynced(qint64 nowMs) override { syncedAtMs = nowMs; }
    void recordEvent(QString, QString, QString, QVariantMap) override { }
};

// The source is a separate argument because it can differ from the sender given to onFileOffer,
// which is one of the refused cases. The three parameters are the ones refusedOffers varies.
FileTransferOffer offerOf(const QString &transferId, const QString &source, qint64 size = 4)
{
    FileTransferOffer offer;
    offer.transferId = transferId;
    offer.sourceDeviceId = source;
    offer.sourceLabel = QStringLiteral("Phone");
    offer.fileName = QStringLiteral("photo.jpg");
    offer.fileSizeBytes = size;
    offer.createdAtMs = 1;
    return offer;
}

// Takes the generator by value, so it lives as long as the reading does. Both begin and the
// increment must be awaited, since each may have to wait for a chunk; an empty stream gives an
// empty array.
QCoro::Task<QByteArray> readAll(QCoro::AsyncGenerator<QByteArray> stream)
{
    QByteArray bytes;
    auto chunk = co_await stream.begin();
    while (chunk != stream.end()) {
        bytes += *chunk;
        co_await ++chunk;
    }
    co_return bytes;
}

} // namespace

class TestSyncTransferCoordinator : public QObject {
    Q_OBJECT

private:
    // One folder serves all tests of the class; cleanup empties it between them so that no
    // database or preferences carry over.
    QTemporaryDir _dir;
    // Storage and coordinator are given this clock by address or reference, so it is declared
    // before them and outlives them.
    ManualClock _clock;
    std::unique_ptr<StorageService> _storage;
    std::shared_ptr<FakeEngineHost> _host;
    // A borrowed pointer: the coordinator owns the context. It is valid from init until cleanup
    // resets the coordinator.
    FakeTransferContext *_context = nullptr;
    std::unique_ptr<SyncTransferCoordinator> _coordinator;
    ManualScheduler _scheduler;
    // Sending needs a running client; nothing here downloads through it.
    std::unique_ptr<SyncHttpClient> _client;

    QString path(const QString &name) const { return _dir.filePath(name); }
    void writeFile(const QString &filePath, const QByteArray &bytes)
    {
        // Creates missing parent folders first, as opening a file for writing does not. A failed
        // open returns from this helper alone.
        QDir().mkpath(QFileInfo(filePath).absolutePath());
        QFile file(filePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // An unknown id gives a default record instead of a failure, so a test should compare a field
    // that a default record would not match.
    FileTransferRecord record(const QString &transferId) const
    {
        const auto found = _coordinator->transfers();
        for (const FileTransferRecord &entry : found) {
            if (entry.transferId == transferId)
                return entry;
        }
        return {};
    }
    // Reads the store rather than the coordinator's memory, so checks made through it show what
    // was really saved.
    QList<FileTransferRecord> storedTransfers() { return awaitResult(_storage->readTransfers()); }
    // The one draft staged from a new file `name` with `bytes`.
    StagedLocalShare stage(const QString &name, const QByteArray &bytes)
    {
        const QString source = path(QStringLiteral("home/") + name);
        writeFile(source, bytes);
        const QList<StagedLocalShare> drafts = awaitResult(_coordinator->stageLocalPaths({source}));
        // If nothing was staged, value(0) yields a default draft with an empty id instead of
        // reading past the end.
        return drafts.value(0);
    }
    // The coordinator chooses the transfer id itself, so a test learns it from the first offer
    // sent. With several offers this returns the oldest, and with none an empty string.
    QString offeredTransferId() const
    {
        for (const PeerMessage &message : _context->sent) {
            if (const auto *offer = std::get_if<peer_message::FileOffer>(&message))
                return offer->offer.transferId;
        }
        return {};
    }

private Q_SLOTS:
    void init()
    {
        QVERIFY(_dir.isValid());
        _clock.setNowMs(1'000);
        _storage = awaitResult(
            StorageService::create(std::make_shared<PreferencesStore>(PreferencesStore::loadFile(
                                       _dir.filePath("preferences.json"))),
                RuntimeDatabase::openFile(_dir.filePath("runtime.db")),
                std::make_unique<FakeSecureStore>(std::make_shared<FakeSecureState>()), &_clock));
        _host = std::make_shared<FakeEngineHost>();
        auto context = std::make_unique<FakeTransferContext>();
        // The raw pointer must be taken before the unique_ptr is moved into the coordinator at the
        // end of init.
        _context = context.get();
        PairedPeer peer;
        peer.identity.deviceId = kPeerId;
        peer.identity.displayName = QStringLiteral("Phone");
        _context->peers = {peer};
        _context->downloadFolder = path(QStringLiteral("received"));
        // Needs the context for its identity, so it is built after it; the context then gets a
        // plain pointer while the fixture keeps ownership.
        _client = std::make_unique<SyncHttpClient>(_context->localIdentity(), _scheduler);
        _context->client = _client.get();
        SyncEngineFolders folders;
        folders.applicationSupport = path(QStringLiteral("support"));
        folders.incoming = path(QStringLiteral("incoming"));
        folders.downloads = path(QStringLiteral("downloads"));
        // The same fake fills both host roles, so whatever the coordinator asks of either is
        // recorded in one object.
        SyncTransferPlatform platform {_host, _host, folders};
        // The three empty lists mean that each test starts without drafts or transfers. The
        // context pointer is empty after this call.
        _coordinator = std::make_unique<SyncTransferCoordinator>(_clock, *_storage,
            QList<StagedLocalShare> {}, QList<FileTransferRecord> {}, QList<FileTransferRecord> {},
            std::move(platform), std::move(context));
    }

    void cleanup()
    {
        // Goes first because it works on the storage and, through its context, on the client. The
        // borrowed pointer is cleared as its target is now gone.
        _coordinator.reset();
        _context = nullptr;
        _client.reset();
        // The storage is null if init stopped early. Waiting for dispose lets it finish with its
        // files before the folder is deleted below.
        if (_storage)
            awaitResult(_storage->dispose());
        _storage.reset();
        _host.reset();
        QDir(_dir.path()).removeRecursively();
        // QTemporaryDir creates its folder once, in its constructor, so the next test needs it
        // made again under the same path.
        QDir().mkpath(_dir.path());
    }

    // An offer of a paired peer is stored waiting for approval and shown as a notification.
    void offerWaitsForAccept()
    {
        awaitResult(_coordinator->onFileOffer(offerOf(QStringLiteral("t-1"), kPeerId), kPeerId));
        const FileTransferRecord offered = record(QStringLiteral("t-1"));
        QCOMPARE(offered.phase, TransferPhase::waitingForAccept);
        QCOMPARE(offered.direction, TransferDirection::incoming);
        // The offer itself names no target; the coordinator has to fill in the local id.
        QCOMPARE(offered.targetDeviceId, kLocalId);
        QCOMPARE(storedTransfers().size(), 1);
        // Just some change is required, so the test does not depend on how often the coordinator
        // notifies.
        QVERIFY(_context->changes > 0);
        QCOMPARE(_host->transferNotifications.size(), 1);
    }

    void refusedOffers_data()
    {
        QTest::addColumn<QString>("transferId");
        QTest::addColumn<QString>("source");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("failure");
        // Id and size are valid here and the sender is still the paired peer, so the source alone
        // causes the refusal.
        QTest::newRow("another source")
            << QStringLiteral("t-2") << QStringLiteral("other") << qint64(4)
            << "File offer source does not match the sender.";
        // Used as part of a path, this id would climb out of its folder, so it has to be turned
        // down before anything is stored.
        QTest::newRow("id leaving the folder")
            << QStringLiteral("../t") << kPeerId << qint64(4) << "Invalid file offer.";
        QTest::newRow("negative size")
            << QStringLiteral("t-2") << kPeerId << qint64(-1) << "Invalid file offer.";
    }

    void refusedOffers()
    {
        QFETCH(QString, transferId);
        QFETCH(QString, source);
        QFETCH(qint64, size);
        QFETCH(QString, failure);
        const auto outcome
            = observe(_coordinator->onFileOffer(offerOf(transferId, source, size), kPeerId));
        QVERIFY(waitDone(outcome));
        // Compares the end of the text, so anything placed in front of the message does not
        // matter.
        QVERIFY2(outcome->failureText().endsWith(failure), qPrintable(outcome->failureText()));
        // A refused offer must leave no record behind, not even a failed one.
        QVERIFY(_coordinator->transfers().isEmpty());
    }

    // A staged file is offered, served to the target alone, and its draft goes once the target
    // reports the file saved.
    void stagedFileIsOfferedServedAndFinished()
    {
        const QByteArray bytes("hello world");
        const StagedLocalShare draft = stage(QStringLiteral("notes.txt"), bytes);
        QVERIFY(!draft.draftId.isEmpty());
        awaitResult(_coordinator->sendStagedFile(draft.draftId, kPeerId));
        const QString transferId = offeredTransferId();
        QVERIFY(!transferId.isEmpty());
        QCOMPARE(record(transferId).phase, TransferPhase::waitingForAccept);
        QVERIFY(_context->errors.isEmpty());

        // The transfer exists but the asking device is not its target. Even this computer's own id
        // gets no file.
        const auto stranger = observe(_coordinator->onFileDownload(transferId, kLocalId));
        QVERIFY(waitDone(stranger));
        QVERIFY(stranger->failureText().endsWith(
            QString::fromUtf8(SyncTransferCoordinator::kTargetMismatchText)));
        // An unknown id is reported with a different text from a wrong target, so the two cases
        // stay distinguishable.
        const auto unknown = observe(_coordinator->onFileDownload(QStringLiteral("nope"), kPeerId));
        QVERIFY(waitDone(unknown));
        QVERIFY(unknown->failureText().endsWith(
            QString::fromUtf8(SyncTransferCoordinator::kNotFoundText)));

        ServedTransferFile served = awaitResult(_coordinator->onFileDownload(transferId, kPeerId));
        // The phase changes as soon as the download is granted, before a single byte has been read
        // from the stream.
        QCOMPARE(record(transferId).phase, TransferPhase::sending);
        QCOMPARE(awaitResult(readAll(std::move(served.stream))), bytes);
        // Reports that the upload ended well, which must bring the count to the full 11 bytes. The
        // record is checked for saved only after the target's own report further down.
        awaitResult(served.onComplete(true));
        QCOMPARE(record(transferId).bytesTransferred, qint64(bytes.size()));

        // The id is right but the report comes from another device. If it were believed, a third
        // party could finish the transfer and remove the draft.
        const auto refused
            = observe(_coordinator->onFileTransferStatus(transferId, TransferPhase::saved,
                QStringLiteral("other"), std::nullopt, std::nullopt, std::nullopt));
        QVERIFY(waitDone(refused));
        QVERIFY(refused->failureText().endsWith(QStringLiteral("Transfer status refused.")));
        awaitResult(_coordinator->onFileTransferStatus(
            transferId, TransferPhase::saved, kPeerId, std::nullopt, std::nullopt, std::nullopt));
        QCOMPARE(record(transferId).phase, TransferPhase::saved);
        // The draft is gone from memory and the saved phase must have reached the store as well,
        // so a restart would not see the transfer as open.
        QVERIFY(_coordinator->drafts().isEmpty());
        QCOMPARE(storedTransfers().value(0).phase, TransferPhase::saved);
        QVERIFY(_context->syncedAtMs.has_value());
    }

    void sendFailures()
    {
        const StagedLocalShare draft = stage(QStringLiteral("a.txt"), "abc");
        // The three faults are tried one at a time, and the pause is lifted before the second
        // call; otherwise it could hide the missing peer and the missing draft.
        _context->paused = true;
        awaitResult(_coordinator->sendStagedFile(draft.draftId, kPeerId));
        _context->paused = false;
        awaitResult(_coordinator->sendStagedFile(draft.draftId, QStringLiteral("stranger")));
        awaitResult(_coordinator->sendStagedFile(QStringLiteral("gone"), kPeerId));
        // All three calls finish without throwing: the reason goes to setError, and the order of
        // the texts follows the order of the calls.
        QCOMPARE(_context->errors,
            QStringList({QString::fromUtf8(SyncTransferCoordinator::kPausedText),
                QString::fromUtf8(SyncTransferCoordinator::kPeerMissingText),
                QString::fromUtf8(SyncTransferCoordinator::kDraftMissingText)}));
        // These failures happen before an offer exists, so neither a record nor a message may be
        // left.
        QVERIFY(_coordinator->transfers().isEmpty());
        QVERIFY(_context->sent.isEmpty());

        // The peer's refusal fails the record with its reason.
        _context->errors.clear();
        // The list was cleared so that exactly one error can be expected below. The draft survived
        // the failed attempts and is sent again here.
        _context->refusal = QStringLiteral("Storage full.");
        awaitResult(_coordinator->sendStagedFile(draft.draftId, kPeerId));
        // The id can still be found because the fake logs the offer before refusing it. In
        // contrast to the earlier failures, this one leaves a record.
        const FileTransferRecord failed = record(offeredTransferId());
        QCOMPARE(failed.phase, TransferPhase::failed);
        QVERIFY(
            failed.failureMessage.value_or(QString()).endsWith(QStringLiteral("Storage full.")));
        QCOMPARE(_context->errors.size(), 1);
        // The message must name the file at the start and carry the peer's reason at the end; what
        // stands between is left open.
        QVERIFY2(_context->errors.first().startsWith(QStringLiteral("Unable to send a.txt: "))
                && _context->errors.first().endsWith(QStringLiteral("Storage full.")),
            qPrintable(_context->errors.first()));
    }

    // Accepting while the networking is not running fails the record, leaves no partial file
    // and tells the sender.
    void acceptWithoutNetworkFails()
    {
        // The null client stands for stopped networking. The offer is still taken in, as it is the
        // download after accepting that needs the client.
        _context->client = nullptr;
        awaitResult(_coordinator->onFileOffer(offerOf(QStringLiteral("t-3"), kPeerId), kPeerId));
        // Accepting ends normally even though the download cannot start; the failure is read from
        // the record.
        awaitResult(_coordinator->acceptIncomingFile(QStringLiteral("t-3")));
        const FileTransferRecord failed = record(QStringLiteral("t-3"));
        QCOMPARE(failed.phase, TransferPhase::failed);
        QVERIFY(failed.failureMessage.value_or(QString()).endsWith(
            QString::fromUtf8(SyncTransferCoordinator::kNotReadyText)));
        // An absent folder counts as empty too, so this holds whether or not the coordinator had
        // created it.
        QVERIFY(QDir(path(QStringLiteral("incoming"))).isEmpty());
        // The offer came from the peer and is not in this list, so the single message is the
        // report of the failure.
        QCOMPARE(_context->sent.size(), 1);
        const auto *status = std::get_if<peer_message::FileStatus>(&_context->sent.first());
        // get_if gives null for another kind of message, so the pointer is verified before the
        // phase is read.
        QVERIFY(status);
        QCOMPARE(status->phase, TransferPhase::failed);
        QCOMPARE(storedTransfers().value(0).phase, TransferPhase::failed);
    }

    // Pruning keeps what a draft or an unfinished record holds and deletes the rest.
    void pruningKeepsReferencedFiles()
    {
        const StagedLocalShare draft = stage(QStringLiteral("kept.txt"), "keep");
        // Both files lie under folders given to the coordinator in init and are written straight
        // to disk, so no draft or record refers to them.
        const QString stray = path(QStringLiteral("incoming/stray.part"));
        const QString staged = path(QStringLiteral("support/transfers/drafts/old-copy.txt"));
        writeFile(stray, "x");
        writeFile(staged, "y");
        awaitResult(_coordinator->pruneManagedStorage());
        QVERIFY(!QFile::exists(stray));
        QVERIFY(!QFile::exists(staged));
        // Checks the path held by the draft, not the file the test wrote, since that is the one a
        // later send depends on.
        QVERIFY(QFile::exists(draft.sourcePath));
    }
};

QTEST_GUILESS_MAIN(TestSyncTransferCoordinator)
#include "tst_sync_transfer_coordinator.moc"
