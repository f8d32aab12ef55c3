// The history page in a real window: the empty states, the approval block, the timeline cards
// with their boxes and buttons, and buttons that reach their use cases by click and by Enter.
// Fixture texts are plain and harmless: the engine keeps received sensitive text out of the
// history altogether.

#include "fake_history_repositories.h"
#include "support/page_test_harness.h"

#include "features/history/presentation/history_notifier.h"

#include <QQuickItem>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// Milliseconds since the epoch, for 2021-03-04 09:15 UTC. A fixed time keeps the times on the
// cards the same from run to run, as long as the time zone is pinned too, which initTestCase does.
constexpr qint64 kMarch4At0915Utc = 1'614'849'300'000;

// Both device labels are filled whatever the direction, so a card text can name either side.
// Creation and update time are equal, and size and bytes keep their defaults until a test sets
// them.
FileTransferRecord transfer(const QString &id, TransferDirection direction, TransferPhase phase,
    qint64 createdAtMs = kMarch4At0915Utc)
{
    FileTransferRecord r;
    r.transferId = id;
    r.fileName = id + QStringLiteral(".bin");
    r.sourceLabel = QStringLiteral("Pixel 8");
    r.targetLabel = QStringLiteral("Work laptop");
    r.direction = direction;
    r.phase = phase;
    r.createdAtMs = createdAtMs;
    r.updatedAtMs = createdAtMs;
    return r;
}

FileTransferRecord incoming(const QString &id, TransferPhase phase, qint64 at = kMarch4At0915Utc)
{
    return transfer(id, TransferDirection::incoming, phase, at);
}

HistoryEntry entry(const QString &id, const QString &text, ClipboardDirection direction, qint64 at)
{
    HistoryEntry e;
    e.eventId = id;
    e.text = text;
    e.sourceLabel = direction == ClipboardDirection::local ? QStringLiteral("This computer")
                                                           : QStringLiteral("Pixel 8");
    e.direction = direction;
    e.createdAtMs = at;
    return e;
}

// Takes the list by value and returns the stamped copy, so the caller's records keep their own
// batch id. Tests add the result to other lists to mix a batch with single files.
QList<FileTransferRecord> inBatch(QList<FileTransferRecord> records, const QString &batchId)
{
    for (FileTransferRecord &r : records)
        r.batchId = batchId;
    return records;
}

// The first visible descendant of `root` with this objectName.
QQuickItem *findIn(QQuickItem *root, const QString &name)
{
    // A card that is not there arrives here as null. Passing the null on lets the check fail or
    // retry instead of crashing.
    if (!root)
        return nullptr;
    for (QQuickItem *child : root->childItems()) {
        // Skipping a hidden child skips everything below it too, so an item that exists but is not
        // shown counts as absent.
        if (!child->isVisible())
            continue;
        if (child->objectName() == name)
            return child;
        // The search goes depth first: one child's whole subtree is searched before its next
        // sibling, so with repeated names the first in tree order wins.
        if (QQuickItem *found = findIn(child, name))
            return found;
    }
    return nullptr;
}

// Members are destroyed in reverse order, so their order here matters: the harness with the loaded
// page goes first, then the notifier the page is bound to, then the call list and repositories the
// notifier reaches. Moving the harness up would leave the page bound to a dead notifier during
// teardown.
struct PageFixture {
    std::shared_ptr<FakeHistoryRepository> history = std::make_shared<FakeHistoryRepository>();
    std::shared_ptr<FakeTransferRepository> transfers = std::make_shared<FakeTransferRepository>();
    QStringList hostCalls;
    // Stays null until load, so that a test can fill the repositories before the notifier sees
    // them.
    std::unique_ptr<HistoryNotifier> notifier;
    PageHarness harness;

    explicit PageFixture(QSize size = {450, 700})
        : harness(size)
    {
    }

    // Call this after filling the `current` values of the fakes and before looking for any card.
    // The result is that of the harness load and must be checked, since the lookups that follow
    // need a page.
    bool load()
    {
        // Both actions capture `this` to write into hostCalls, so the fixture must stay at its
        // address while the notifier lives.
        HistorySavedFileActions savedFiles {
            [this](std::optional<QString> mimeType, QString path) {
                // The two-argument form of arg fills both places in one pass, so a "%1" inside a
                // path would stay as it is. An absent MIME type is written as "-".
                hostCalls << QStringLiteral("open:%1:%2").arg(mimeType.value_or("-"), path);
                return answered();
            },
            [this](QString path) {
                hostCalls << QStringLiteral("reveal:") + path;
                return answered();
            },
        };
        // The use cases get the same two fakes as the notifier itself. A click therefore ends up
        // in the call list of the very repository whose data the page shows.
        notifier
            = std::make_unique<HistoryNotifier>(HistoryNotifier::Dependencies {history, transfers,
                std::make_shared<GetHistory>(history), std::make_shared<CopyHistoryEntry>(history),
                std::make_shared<SendHistoryEntry>(history),
                std::make_shared<AcceptIncomingFile>(transfers),
                std::make_shared<CancelIncomingFile>(transfers),
                std::make_shared<RejectIncomingFile>(transfers),
                std::make_shared<WatchTransfers>(transfers), std::move(savedFiles)});
        // The page gets a plain pointer under the name `history`; ownership stays with the
        // fixture.
        return harness.load(QStringLiteral("features/history/presentation/HistoryPage.qml"),
            {{QStringLiteral("history"), QVariant::fromValue(notifier.get())}});
    }

    // Finishes only after laterTurn has, so the notifier has to cope with an answer that comes
    // later, not within the click. Checks on results therefore use the QTRY macros.
    static QCoro::Task<void> answered() { co_await laterTurn(); }

    // Keys are "timeline-" plus the item id, "inbox-" plus the transfer id, or "inbox-batch-" plus
    // the batch id.
    QQuickItem *card(const QString &key) const { return harness.find(key); }
    // Button and box names repeat from card to card, so the search has to start at one card:
    // "approveButton" alone would match two cards in the approvals test.
    QQuickItem *inCard(const QString &key, const QString &name) const
    {
        return findIn(card(key), name);
    }
};

QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

// The whole of `item` lies within what `view` shows.
bool shownWhole(QQuickItem *view, QQuickItem *item)
{
    // Null counts as not shown, so a QTRY_VERIFY around this keeps polling until the card has been
    // created.
    if (!view || !item)
        return false;
    // The item is mapped into the view's own frame, which takes the scroll position into account.
    // In a view 700 high, a card 120 high at y 600 ends at 720 and does not count as shown.
    const QRectF area(0, 0, view->width(), view->height());
    return area.contains(item->mapRectToItem(view, QRectF(0, 0, item->width(), item->height())));
}

} // namespace

class TestHistoryPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Has to happen before any card time is formatted, or the hour would depend on the machine.
    void initTestCase() { qputenv("TZ", "UTC"); }

    void showsNoActivityYet()
    {
        PageFixture f;
        QVERIFY(f.load());
        QCOMPARE(textOf(f.harness.find("emptyStateTitle")), "No activity yet");
        QVERIFY(!f.harness.find("pendingApprovalCard"));
        QVERIFY(f.harness.find("emptyStateCard")->width() <= 440);
        PAXLUME_VERIFY_PAGE(f.harness, "history-page-empty");
    }

    void showsApprovalsAboveAnEmptyTimeline()
    {
        PageFixture f;
        // Three files but two approval cards: a and b share batch B1 and one card, while the
        // single file has its own. That is why two approve buttons are expected below.
        f.transfers->current.transfers
            = inBatch({incoming("a", TransferPhase::waitingForAccept),
                          incoming("b", TransferPhase::waitingForAccept)},
                  "B1")
            + QList {incoming("single", TransferPhase::waitingForAccept)};
        // The indexes follow the concatenation above: 0 and 1 are the batch, 2 is the single file.
        f.transfers->current.transfers[0].relativePath = QStringLiteral("Photos/a.jpg");
        f.transfers->current.transfers[1].relativePath = QStringLiteral("Photos/b.jpg");
        f.transfers->current.transfers[2].fileSizeBytes = 2048;
        QVERIFY(f.load());
        QVERIFY(f.harness.find("pendingApprovalCard"));
        QCOMPARE(textOf(f.harness.find("emptyStateTitle")), "Nothing else in your timeline yet");
        QVERIFY(f.card("inbox-batch-B1"));
        QVERIFY(f.card("inbox-single"));
        const QList<QQuickItem *> approve = f.harness.findAll("approveButton");
        QCOMPARE(approve.size(), 2);

        f.harness.click(f.inCard("inbox-batch-B1", "approveButton"));
        // One click accepts the whole batch, one file after the other: b is asked for only once a
        // has been answered. Waiting for all four calls also keeps them from mixing with the
        // reject that follows.
        QTRY_COMPARE(
            f.transfers->calls, (QStringList {"accept:a", "accepted:a", "accept:b", "accepted:b"}));
        f.harness.click(f.inCard("inbox-single", "rejectButton"));
        // The first four calls belong to the batch, so mid(4) leaves those of the reject.
        QTRY_COMPARE(f.transfers->calls.mid(4), (QStringList {"reject:single", "rejected:single"}));
        PAXLUME_VERIFY_PAGE(f.harness, "history-page-approvals");
    }

    void keepsPartlyWaitingBundleOnTheTimeline()
    {
        PageFixture f;
        // With one file already saved, the bundle is no longer an offer as a whole. It stays out
        // of the approval block, but its chip still tells that a file is waiting.
        f.transfers->current.transfers = inBatch(
            {incoming("a", TransferPhase::waitingForAccept), incoming("b", TransferPhase::saved)},
            "B2");
        QVERIFY(f.load());
        QVERIFY(!f.harness.find("pendingApprovalCard"));
        QVERIFY(!f.harness.find("emptyStateCard"));
        QCOMPARE(
            f.inCard("timeline-B2", "statusChip")->property("label").toString(), "Needs approval");
    }

    void showsWorkingAndRunningBarWithoutSize()
    {
        PageFixture f;
        f.transfers->current.transfers = {incoming("r1", TransferPhase::downloading)};
        QVERIFY(f.load());
        QQuickItem *box = f.inCard("timeline-r1", "progressBox");
        QVERIFY(box);
        QCOMPARE(box->property("trailing").toString(), "Working");
        // A fraction of -1 stands for an unknown share. The record has no size, so no percentage
        // can be worked out and the box reads "Working".
        QCOMPARE(box->property("fraction").toDouble(), -1.0);
        QQuickItem *cancel = f.inCard("timeline-r1", "action-cancelReceive");
        QVERIFY(cancel);
        f.harness.click(cancel);
        QTRY_COMPARE(f.transfers->calls, (QStringList {"cancel:r1", "canceled:r1"}));
    }

    void updatesProgressInPlace()
    {
        PageFixture f;
        FileTransferRecord r = incoming("r1", TransferPhase::downloading);
        r.fileSizeBytes = 1000;
        r.bytesTransferred = 100;
        f.transfers->current.transfers = {r};
        QVERIFY(f.load());
        // The pointer is kept for its identity: equal pointers later prove that the card was
        // updated and not replaced.
        QQuickItem *cardBefore = f.card("timeline-r1");
        QCOMPARE(f.inCard("timeline-r1", "progressBox")->property("trailing").toString(), "10%");
        QQuickItem *cancel = f.inCard("timeline-r1", "action-cancelReceive");
        QVERIFY(f.harness.tabTo(cancel));
        r.bytesTransferred = 420;
        FileTransferSnapshot snapshot;
        snapshot.transfers = {r};
        // Sends a second snapshot with the same transfer id and new bytes: 420 of 1000 makes 42%,
        // after 100 of 1000 made 10%.
        f.transfers->transfers.add(snapshot);
        QTRY_COMPARE(
            f.inCard("timeline-r1", "progressBox")->property("trailing").toString(), "42%");
        // The same card, updated: the list was not rebuilt, and the focused button stayed.
        QCOMPARE(f.card("timeline-r1"), cardBefore);
        // This comparison must precede the focus check. If the button had been replaced, the old
        // pointer could dangle, and a failed QCOMPARE returns before it is used.
        QCOMPARE(f.inCard("timeline-r1", "action-cancelReceive"), cancel);
        QVERIFY(cancel->hasActiveFocus());
    }

    void offersRevealAloneForSavedFolder()
    {
        PageFixture f;
        FileTransferRecord a = incoming("a", TransferPhase::saved);
        a.relativePath = QStringLiteral("Photos/a.jpg");
        a.savedPath = QStringLiteral("/home/u/Downloads/Paxlume/Photos/a.jpg");
        // A copy of a, so the id and both paths have to be replaced or the two records would be
        // the same file.
        FileTransferRecord b = a;
        b.transferId = QStringLiteral("b");
        b.relativePath = QStringLiteral("Photos/b.jpg");
        b.savedPath = QStringLiteral("/home/u/Downloads/Paxlume/Photos/b.jpg");
        f.transfers->current.transfers = inBatch({a, b}, "F1");
        QVERIFY(f.load());
        QQuickItem *reveal = f.inCard("timeline-F1", "action-reveal");
        QVERIFY(reveal);
        QCOMPARE(reveal->property("filled").toBool(), false);
        QVERIFY(!f.inCard("timeline-F1", "action-open"));
        f.harness.click(reveal);
        // The folder both files share is revealed, not one of the files.
        QTRY_COMPARE(f.hostCalls, (QStringList {"reveal:/home/u/Downloads/Paxlume/Photos"}));
    }

    void offersPlayAndRevealForSavedAudio()
    {
        PageFixture f;
        FileTransferRecord song = incoming("song", TransferPhase::saved);
        song.contentKind = TransferContentKind::audio;
        song.mimeType = QStringLiteral("audio/mpeg");
        song.savedPath = QStringLiteral("/home/u/Downloads/Paxlume/song.mp3");
        f.transfers->current.transfers = {song};
        QVERIFY(f.load());
        QQuickItem *open = f.inCard("timeline-song", "action-open");
        QCOMPARE(textOf(open), "Play");
        QCOMPARE(textOf(f.inCard("timeline-song", "action-reveal")), "Reveal");
        // Beside a Play button Reveal is filled; alone on a folder card it is outlined.
        QVERIFY(f.inCard("timeline-song", "action-reveal")->property("filled").toBool());
        f.harness.click(open);
        QTRY_COMPARE(
            f.hostCalls, (QStringList {"open:audio/mpeg:/home/u/Downloads/Paxlume/song.mp3"}));
    }

    void copiesByClickAndByEnter()
    {
        PageFixture f;
        f.history->current
            = {entry("e1", "Meeting notes", ClipboardDirection::remote, kMarch4At0915Utc)};
        QVERIFY(f.load());
        QQuickItem *copy = f.inCard("timeline-e1", "action-copy");
        QVERIFY(copy);
        f.harness.click(copy);
        QTRY_COMPARE(f.history->calls, (QStringList {"copy:e1:Meeting notes"}));
        QVERIFY(f.harness.tabTo(copy));
        f.harness.key(Qt::Key_Return);
        // Enter yields the same text as the click did, so the count has to reach 2 first. Checking
        // the last call alone would already pass on the click's entry.
        QTRY_COMPARE(f.history->calls.size(), 2);
        QCOMPARE(f.history->calls.last(), "copy:e1:Meeting notes");
        f.harness.click(f.inCard("timeline-e1", "action-send"));
        QTRY_COMPARE(f.history->calls.size(), 3);
        QCOMPARE(f.history->calls.last(), "send:e1:Meeting notes");
    }

    void bringsANewOfferIntoView_data()
    {
        QTest::addColumn<bool>("scrolledDown");
        QTest::addColumn<bool>("anotherWaiting");
        QTest::newRow("list at its top") << false << false;
        QTest::newRow("list scrolled down") << true << false;
        QTest::newRow("beside an offer already waiting") << true << true;
    }

    // Offers wait without a time-out, and nothing else may tell the user of one: its approval
    // card comes into view however the timeline was placed.
    void bringsANewOfferIntoView()
    {
        QFETCH(bool, scrolledDown);
        QFETCH(bool, anotherWaiting);
        constexpr qint64 kMinute = 60'000;
        PageFixture f;
        // The notes are dated from 2 to 13 minutes before the offer, so e0 is the newest and e11
        // the last in the list. The minute between is left free for the older offer.
        for (int i = 0; i < 12; ++i) {
            f.history->current.append(
                entry(QStringLiteral("e%1").arg(i), QStringLiteral("Note %1").arg(i),
                    ClipboardDirection::remote, kMarch4At0915Utc - (i + 2) * kMinute));
        }
        QList<FileTransferRecord> waiting;
        if (anotherWaiting)
            waiting.append(
                incoming("older", TransferPhase::waitingForAccept, kMarch4At0915Utc - kMinute));
        f.transfers->current.transfers = waiting;
        QVERIFY(f.load());
        QQuickItem *timeline = f.harness.find("historyTimeline");
        QVERIFY(timeline);
        if (scrolledDown) {
            QMetaObject::invokeMethod(timeline, "positionViewAtEnd");
            // Waits until the last note is really in view, otherwise the offer could arrive while
            // the list is still at its top and the row would prove nothing.
            QTRY_VERIFY(shownWhole(timeline, f.card("timeline-e11")));
        }

        FileTransferSnapshot snapshot;
        // The new offer comes first and the one already waiting, if there is one, is repeated
        // after it.
        snapshot.transfers
            = QList {incoming("offer", TransferPhase::waitingForAccept, kMarch4At0915Utc)}
            + waiting;
        f.transfers->transfers.add(snapshot);
        QTRY_VERIFY(f.card("inbox-offer"));
        QTRY_VERIFY(shownWhole(timeline, f.card("inbox-offer")));
        PAXLUME_VERIFY_PAGE(f.harness, "history-page-offer-arrived");
    }

    void showsEveryKindOfCard()
    {
        // Tall enough for every card: the list builds only the cards in view.
        PageFixture f({450, 2400});
        constexpr qint64 kMinute = 60'000;
        const qint64 t = kMarch4At0915Utc;
        // The second text has five lines, to show a body that is longer than the card displays.
        f.history->current = {
            entry("e-sent", "https://example.org/agenda", ClipboardDirection::local, t),
            entry("e-received",
                "Line one of a longer note\nLine two\nLine three\nLine four\n"
                "Line five is cut",
                ClipboardDirection::remote, t - 9 * kMinute),
        };
        FileTransferRecord receiving
            = incoming("receiving", TransferPhase::downloading, t - kMinute);
        receiving.fileName = QStringLiteral("holiday.mov");
        receiving.contentKind = TransferContentKind::video;
        // The figures fit together: 28 of 48 MB are left, which at 2.5 MB/s takes about 11
        // seconds.
        receiving.fileSizeBytes = 48 * 1'048'576;
        receiving.bytesTransferred = 20 * 1'048'576;
        receiving.smoothedBytesPerSec = 2.5 * 1'048'576;
        receiving.etaMs = 11'000;
        FileTransferRecord preparing = transfer(
            "preparing", TransferDirection::outgoing, TransferPhase::preparing, t - 2 * kMinute);
        preparing.fileName = QStringLiteral("slides.pdf");
        preparing.contentKind = TransferContentKind::pdf;
        FileTransferRecord song = incoming("song", TransferPhase::saved, t - 3 * kMinute);
        song.fileName = QStringLiteral("demo.mp3");
        song.contentKind = TransferContentKind::audio;
        song.savedPath = QStringLiteral("/home/u/Downloads/Paxlume/demo.mp3");
        FileTransferRecord a = incoming("a", TransferPhase::saved, t - 4 * kMinute);
        a.relativePath = QStringLiteral("Photos/a.jpg");
        a.savedPath = QStringLiteral("/home/u/Downloads/Paxlume/Photos/a.jpg");
        // One file saved and one failed with a cancel message, so the folder's text must count "1
        // of 2" and name the cancel.
        FileTransferRecord b = incoming("b", TransferPhase::failed, t - 4 * kMinute);
        b.relativePath = QStringLiteral("Photos/b.jpg");
        b.failureMessage = QStringLiteral("Transfer cancelled on this device.");
        FileTransferRecord declined = transfer(
            "declined", TransferDirection::outgoing, TransferPhase::rejected, t - 5 * kMinute);
        declined.fileName = QStringLiteral("report.docx");
        declined.contentKind = TransferContentKind::document;
        FileTransferRecord waiting = incoming("waiting", TransferPhase::waitingForAccept, t);
        waiting.fileName = QStringLiteral("invoice.pdf");
        waiting.fileSizeBytes = 180'000;
        f.transfers->current.transfers = QList {waiting, receiving, preparing, song}
            + inBatch({a, b}, "F1") + QList {declined};
        QVERIFY(f.load());
        QVERIFY(f.harness.find("pendingApprovalCard"));
        QVERIFY(f.card("timeline-e-sent"));
        QCOMPARE(textOf(f.inCard("timeline-F1", "bodyText")),
            "1 of 2 files were saved before the transfer was cancelled.");
        PAXLUME_VERIFY_PAGE(f.harness, "history-page-timeline");
    }
};

// The page needs a window and key events, hence the main with a GUI application. The moc include
// below is needed because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestHistoryPage)
#include "tst_history_page.moc"
