/*
 * Checks how the history notifier merges two streams into one state, splits the transfers between
 * inbox and timeline, and turns actions on a bundle into commands for single files. Recording
 * fakes stand in for the repositories and the host, so most tests set the current values, make the
 * notifier, act, and compare the recorded calls in order. Values that should be there from the
 * start have to be set before the notifier is made; later ones are pushed through the
 * broadcasters. Some tests need no notifier: they work on a plain state or on the channel to the
 * host.
 */
#include "core/presentation/models/keyed_list_model.h"
#include "core/services/platform_channels.h"
#include "fake_history_repositories.h"
#include "features/history/presentation/history_notifier.h"
#include "support/async_test_support.h"
#include "support/fake_host.h"

#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// The file name follows from the id, so "s" gives "s.bin". All records and entries share one
// creation time, so no test here can rest on their order by time.
FileTransferRecord record(const QString &id, TransferDirection direction, TransferPhase phase)
{
    FileTransferRecord r;
    r.transferId = id;
    r.fileName = id + QStringLiteral(".bin");
    r.direction = direction;
    r.phase = phase;
    r.createdAtMs = 1000;
    return r;
}

FileTransferRecord incoming(const QString &id, TransferPhase phase)
{
    return record(id, TransferDirection::incoming, phase);
}

// Builds the bundle by hand, without the state's grouping, so a test can mix phases and directions
// freely. The list is a copy, so the caller's records keep their own batch id.
HistoryTransferBundle batch(QList<FileTransferRecord> records)
{
    for (FileTransferRecord &r : records)
        r.batchId = QStringLiteral("B");
    return HistoryTransferBundle {records};
}

HistoryEntry entry(const QString &id, const QString &text)
{
    HistoryEntry e;
    e.eventId = id;
    e.text = text;
    e.createdAtMs = 1000;
    return e;
}

// Has to outlive the notifier it makes, because the host callbacks write to `hostCalls` through
// `this`. The tests declare it first for that reason.
struct Fixture {
    std::shared_ptr<FakeHistoryRepository> history = std::make_shared<FakeHistoryRepository>();
    std::shared_ptr<FakeTransferRepository> transfers = std::make_shared<FakeTransferRepository>();
    QStringList hostCalls;

    // All use cases share the same two fakes, so every command ends up in one ordered list per
    // repository.
    std::unique_ptr<HistoryNotifier> make()
    {
        HistorySavedFileActions savedFiles {
            [this](std::optional<QString> mimeType, QString path) -> QCoro::Task<void> {
                hostCalls << QStringLiteral("open:%1:%2")
                                 .arg(mimeType.value_or(QStringLiteral("<none>")), path);
                return laterTurnTask();
            },
            [this](QString path) -> QCoro::Task<void> {
                hostCalls << QStringLiteral("reveal:") + path;
                return laterTurnTask();
            },
        };
        return std::make_unique<HistoryNotifier>(HistoryNotifier::Dependencies {
            history,
            transfers,
            std::make_shared<GetHistory>(history),
            std::make_shared<CopyHistoryEntry>(history),
            std::make_shared<SendHistoryEntry>(history),
            std::make_shared<AcceptIncomingFile>(transfers),
            std::make_shared<CancelIncomingFile>(transfers),
            std::make_shared<RejectIncomingFile>(transfers),
            std::make_shared<WatchTransfers>(transfers),
            std::move(savedFiles),
        });
    }

    static QCoro::Task<void> laterTurnTask() { co_await laterTurn(); }
};

} // namespace

class TestHistoryNotifier : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each stream replaces only its own half of the state: new history leaves the transfer in
    // place, and a new transfer snapshot leaves the two entries.
    void startsFromCurrentValuesAndReplacesEachPart()
    {
        Fixture f;
        f.history->current = {entry("e1", "one")};
        f.transfers->current.transfers = {incoming("t1", TransferPhase::waitingForAccept)};
        const auto notifier = f.make();
        QCOMPARE(notifier->state().history.size(), 1);
        QCOMPARE(notifier->state().inboxBundles().size(), 1);
        // Made after the notifier, so only later updates count and not the state it started with.
        QSignalSpy changed(notifier.get(), &HistoryNotifier::stateChanged);

        f.history->history.add({entry("e2", "two"), entry("e1", "one")});
        QVERIFY(changed.wait());
        QCOMPARE(notifier->state().history.size(), 2);
        QCOMPARE(notifier->state().transfers.size(), 1);

        FileTransferSnapshot snapshot;
        snapshot.transfers = {incoming("t1", TransferPhase::downloading)};
        f.transfers->transfers.add(snapshot);
        QVERIFY(changed.wait());
        QCOMPARE(notifier->state().history.size(), 2);
        // A transfer that no longer waits for approval leaves the inbox and shows on the timeline.
        QCOMPARE(notifier->state().inboxBundles().size(), 0);
        // Two history entries and one transfer.
        QCOMPARE(notifier->state().timelineItems().size(), 3);

        notifier->dispose();
        // A second dispose must do no harm.
        notifier->dispose();
        f.history->history.add({});
        // Gives a late update 50 ms to arrive before the unchanged state is checked.
        QVERIFY(!changed.wait(50));
        QCOMPARE(notifier->state().history.size(), 2);
    }

    // A bundle belongs in the inbox only if all its records are incoming and waiting. Here b is
    // already downloading, so the whole of batch B stays on the timeline, though a and c still
    // wait.
    void keepsPartlyWaitingBundleOnTheTimeline()
    {
        HistoryState state;
        state.transfers = {incoming("a", TransferPhase::waitingForAccept),
            incoming("b", TransferPhase::downloading),
            incoming("c", TransferPhase::waitingForAccept)};
        for (FileTransferRecord &r : state.transfers)
            r.batchId = QStringLiteral("B");
        QCOMPARE(state.inboxBundles().size(), 0);
        QCOMPARE(state.timelineItems().size(), 1);
        QCOMPARE(state.timelineItems().first().statusText, "Receiving");

        // This one has no batch id and so forms a bundle of its own, which does go to the inbox.
        state.transfers.append(incoming("d", TransferPhase::waitingForAccept));
        // Waiting as well, but for the other side to accept: an outgoing transfer is nothing to
        // approve here.
        state.transfers.append(
            record("e", TransferDirection::outgoing, TransferPhase::waitingForAccept));
        QCOMPARE(state.inboxBundles().size(), 1);
        QCOMPARE(state.inboxBundles().first().records.first().transferId, "d");
        // Batch B and the outgoing e; d is in the inbox.
        QCOMPARE(state.timelineBundles().size(), 2);
    }

    // Progress comes often, so an update has to touch one row in place. A reset or a remove and
    // insert would make a view rebuild its rows.
    void changesOnlyTheMovingRowOnProgress()
    {
        Fixture f;
        FileTransferRecord moving = incoming("m", TransferPhase::downloading);
        moving.fileSizeBytes = 1000;
        moving.bytesTransferred = 100;
        f.history->current = {entry("e1", "one")};
        f.transfers->current.transfers = {moving, incoming("s", TransferPhase::saved)};
        const auto notifier = f.make();
        QAbstractItemModel *timeline = notifier->timeline();
        // The history entry, the moving file and the saved one.
        QCOMPARE(timeline->rowCount(), 3);
        QSignalSpy reset(timeline, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(timeline, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(timeline, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moved(timeline, &QAbstractItemModel::rowsMoved);
        QSignalSpy changed(timeline, &QAbstractItemModel::dataChanged);

        moving.bytesTransferred = 500;
        FileTransferSnapshot snapshot;
        // The saved record is built anew with equal values, so the model has to compare contents
        // to see that its row did not change.
        snapshot.transfers = {moving, incoming("s", TransferPhase::saved)};
        f.transfers->transfers.add(snapshot);
        QVERIFY(changed.wait());
        QCOMPARE(changed.size(), 1);
        const QModelIndex row = changed.first().at(0).toModelIndex();
        // The first and last index of the change are the same, so it covers a single row.
        QCOMPARE(changed.first().at(1).toModelIndex(), row);
        QCOMPARE(timeline->data(row, timeline->roleNames().key("key")).toString(), "timeline-m");
        QCOMPARE(reset.size() + inserted.size() + removed.size() + moved.size(), 0);
    }

    // Two waiting files of one folder share a row, and a single file gets its own. The keys tell
    // them apart: "inbox-batch-" with the batch id, or "inbox-" with the transfer id.
    void buildsApprovalRows()
    {
        Fixture f;
        QList<FileTransferRecord> folder {incoming("a", TransferPhase::waitingForAccept),
            incoming("b", TransferPhase::waitingForAccept)};
        for (FileTransferRecord &r : folder) {
            r.batchId = QStringLiteral("B1");
            r.sourceLabel = QStringLiteral("Pixel");
            r.fileSizeBytes = 1024;
            // The shared first folder becomes the title of the row: "Photos/a.bin" and
            // "Photos/b.bin" give "Photos".
            r.relativePath = QStringLiteral("Photos/") + r.fileName;
        }
        FileTransferRecord single = incoming("s", TransferPhase::waitingForAccept);
        single.fileSizeBytes = 1280;
        f.transfers->current.transfers = folder + QList {single};
        const auto notifier = f.make();
        QCOMPARE(notifier->inbox()->count(), 2);
        const QVariantMap batchRow = notifier->inbox()->get(0);
        QCOMPARE(batchRow.value("key").toString(), "inbox-batch-B1");
        QCOMPARE(batchRow.value("peerLabel").toString(), "Pixel");
        QCOMPARE(batchRow.value("sizeChip").toString(), "2 files");
        // 2 files of 1024 bytes are 2048 bytes, which is 2.0 KB.
        QCOMPARE(batchRow.value("totalChip").toString(), "2.0 KB");
        QCOMPARE(batchRow.value("title").toString(), "Photos");
        const QVariantMap singleRow = notifier->inbox()->get(1);
        QCOMPARE(singleRow.value("key").toString(), "inbox-s");
        // 1280 / 1024 is 1.25, exactly between two steps, and it is expected to round up to 1.3.
        QCOMPARE(singleRow.value("sizeChip").toString(), "1.3 KB");
        // The size chip already holds the size of a single file, so the total stays empty.
        QCOMPARE(singleRow.value("totalChip").toString(), "");
        QCOMPARE(singleRow.value("title").toString(), "s.bin");
        // Everything here waits for approval and there is no history, so nothing is left for the
        // timeline.
        QVERIFY(notifier->timelineEmpty());
        QVERIFY(notifier->inboxBundle("inbox-batch-B1").has_value());
        // A file inside a batch cannot be looked up by itself; only the key of its row finds the
        // bundle.
        QVERIFY(!notifier->inboxBundle("inbox-a").has_value());
    }

    // Only incoming records that still wait are accepted, so b, already saved, and d, outgoing,
    // are skipped.
    void approvesWaitingRecordsOneAfterAnother()
    {
        Fixture f;
        const auto notifier = f.make();
        const HistoryTransferBundle bundle = batch({incoming("a", TransferPhase::waitingForAccept),
            incoming("b", TransferPhase::saved), incoming("c", TransferPhase::waitingForAccept),
            record("d", TransferDirection::outgoing, TransferPhase::waitingForAccept)});
        awaitResult(notifier->approveTransferBundle(bundle));
        // "accept:c" comes after "accepted:a": each command is awaited before the next one starts.
        QCOMPARE(
            f.transfers->calls, (QStringList {"accept:a", "accepted:a", "accept:c", "accepted:c"}));
    }

    // The first record fails, so only its start is recorded, and the second, though it waits too,
    // is never tried.
    void endsPassAtFailure_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("approve") << "approve" << QStringList {"accept:a"};
        QTest::newRow("reject") << "reject" << QStringList {"reject:a"};
        QTest::newRow("cancel") << "cancel" << QStringList {"cancel:a"};
    }
    void endsPassAtFailure()
    {
        QFETCH(QString, action);
        QFETCH(QStringList, calls);
        Fixture f;
        f.transfers->failingId = QStringLiteral("a");
        const auto notifier = f.make();
        const HistoryTransferBundle bundle = batch({incoming("a", TransferPhase::waitingForAccept),
            incoming("b", TransferPhase::waitingForAccept)});
        const auto outcome = observe(action == "approve" ? notifier->approveTransferBundle(bundle)
                : action == "reject"                     ? notifier->rejectTransferBundle(bundle)
                                     : notifier->cancelIncomingTransferBundle(bundle));
        QVERIFY(waitDone(outcome));
        // The engine's own text has to reach the caller unchanged.
        QCOMPARE(outcome->failureText(), "The engine refused the command.");
        QCOMPARE(f.transfers->calls, calls);
    }

    // Rejecting does not filter: the outgoing, already saved record is sent to the engine as well,
    // unlike with approving.
    void rejectsEveryRecord()
    {
        Fixture f;
        const auto notifier = f.make();
        awaitResult(
            notifier->rejectTransferBundle(batch({incoming("a", TransferPhase::waitingForAccept),
                record("b", TransferDirection::outgoing, TransferPhase::saved)})));
        QCOMPARE(
            f.transfers->calls, (QStringList {"reject:a", "rejected:a", "reject:b", "rejected:b"}));
    }

    // Cancelling looks at the direction and not at the phase, so the saved a is included and the
    // outgoing b is left out.
    void cancelsIncomingRecordsOnlySavedOnesIncluded()
    {
        Fixture f;
        const auto notifier = f.make();
        awaitResult(
            notifier->cancelIncomingTransferBundle(batch({incoming("a", TransferPhase::saved),
                record("b", TransferDirection::outgoing, TransferPhase::sending),
                incoming("c", TransferPhase::downloading)})));
        QCOMPARE(
            f.transfers->calls, (QStringList {"cancel:a", "canceled:a", "cancel:c", "canceled:c"}));
    }

    // A single file is opened by its own path and type. Several files from one folder are opened
    // as that folder, which has no type of its own.
    void opensAndRevealsSavedPaths()
    {
        Fixture f;
        const auto notifier = f.make();
        FileTransferRecord song = incoming("s", TransferPhase::saved);
        song.savedPath = QStringLiteral("/d/song.mp3");
        song.mimeType = QStringLiteral("audio/mpeg");
        awaitResult(notifier->openTransferBundle({{song}}));
        awaitResult(notifier->revealTransferBundle({{song}}));

        FileTransferRecord a = incoming("a", TransferPhase::saved);
        a.relativePath = QStringLiteral("Photos/a.jpg");
        a.savedPath = QStringLiteral("/d/Photos/a.jpg");
        a.mimeType = QStringLiteral("image/jpeg");
        // Differs from a only in its id, so the batch counts as two files while both point into
        // the same folder.
        FileTransferRecord b = a;
        b.transferId = QStringLiteral("b");
        awaitResult(notifier->openTransferBundle(batch({a, b})));
        awaitResult(notifier->revealTransferBundle(batch({a, b})));
        // "Photos/a.jpg" saved as "/d/Photos/a.jpg" leads to "/d/Photos", for opening as well as
        // for revealing.
        QCOMPARE(f.hostCalls,
            (QStringList {"open:audio/mpeg:/d/song.mp3", "reveal:/d/song.mp3",
                "open:<none>:/d/Photos", "reveal:/d/Photos"}));
    }

    // Uses the real bridge over a fake host, so the method and argument names are checked as the
    // host receives them.
    void asksTheHostThroughTheFileIngressChannel()
    {
        FakeHost host;
        host.answerValue(QStringLiteral("paxlume/file_ingress"), QStringLiteral("openSavedFile"));
        host.answerValue(QStringLiteral("paxlume/file_ingress"), QStringLiteral("revealSavedFile"));
        const HistorySavedFileActions actions = HistorySavedFileActions::over(
            std::make_shared<FileIngressPlatformBridge>(host.library()));
        awaitResult(actions.open(std::nullopt, QStringLiteral("/d/Photos")));
        awaitResult(actions.reveal(QStringLiteral("/d/Photos")));
        const QList<FakeHost::Call> calls = host.calls(QStringLiteral("paxlume/file_ingress"));
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls.at(0).method, "openSavedFile");
        const QVariantMap open = calls.at(0).arguments.toMap();
        QCOMPARE(open.value("savedPath").toString(), "/d/Photos");
        // A missing type must arrive as null and not as some default type.
        QVERIFY(open.value("mimeType").isNull());
        QCOMPARE(calls.at(1).method, "revealSavedFile");
        QCOMPARE(calls.at(1).arguments.toMap().value("savedPath").toString(), "/d/Photos");

        // A host without the handlers is ignored.
        host.removeChannel(QStringLiteral("paxlume/file_ingress"));
        awaitResult(actions.reveal(QStringLiteral("/d/Photos")));
    }

    // Covers both forms of having no path: left unset, as for a file still downloading, and
    // assigned but empty. Both calls end without asking the host.
    void ignoresOpenAndRevealWithoutSavedPath()
    {
        Fixture f;
        const auto notifier = f.make();
        FileTransferRecord r = incoming("r", TransferPhase::downloading);
        awaitResult(notifier->openTransferBundle({{r}}));
        r.savedPath = QString();
        awaitResult(notifier->revealTransferBundle({{r}}));
        QVERIFY(f.hostCalls.isEmpty());
    }

    void copiesAndSendsTheWholeEntry()
    {
        Fixture f;
        const auto notifier = f.make();
        // 300,000 characters, long enough to show a text that was shortened for display being
        // copied in place of the whole one.
        const QString longText(300'000, QLatin1Char('x'));
        awaitResult(notifier->copyHistoryEntry(entry("e1", longText)));
        awaitResult(notifier->sendHistoryEntry(entry("e2", "hi")));
        QCOMPARE(
            f.history->calls, (QStringList {QStringLiteral("copy:e1:") + longText, "send:e2:hi"}));
    }
};

QTEST_GUILESS_MAIN(TestHistoryNotifier)
#include "tst_history_notifier.moc"
