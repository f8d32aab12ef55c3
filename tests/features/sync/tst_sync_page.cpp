// The sync page and the target picker sheet in a real window over fixture snapshots: which cards
// show, approving a batch accepts its files in order, the buttons open the panels and the sheet
// through the navigator, an offline device is dimmed and cannot be chosen, Escape chooses
// nothing; every control is named and no QML warning appears. Saves the previews.

#include "features/sync/presentation/sync_texts.h"
#include "features/sync/sync_fixture.h"
#include "support/page_test_harness.h"

#include <QQmlProperty>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using namespace paxlume;
using namespace paxlume::test;

namespace {

constexpr auto kSyncPage = "features/sync/presentation/SyncPage.qml";

QVariantMap pageProperties(Fixture &fixture)
{
    if (!fixture.notifier)
        fixture.makeNotifier();
    return {{QStringLiteral("notifier"), QVariant::fromValue(fixture.notifier.get())}};
}

// The names of the visible cards of the page's list, top to bottom.
QStringList visibleCards(const PageHarness &harness)
{
    QStringList names;
    QQuickItem *cards = harness.find(QStringLiteral("syncCards"));
    if (!cards)
        return names;
    for (QQuickItem *child : cards->childItems()) {
        if (child->isVisible() && !child->objectName().isEmpty())
            names.append(child->objectName());
    }
    return names;
}

// Scrolls the page's list so that `item` is in the window; gives it back for a click.
QQuickItem *inView(const PageHarness &harness, QQuickItem *item)
{
    QQuickItem *list = harness.find(QStringLiteral("syncList"));
    if (!list || !item)
        return item;
    auto *content = list->property("contentItem").value<QQuickItem *>();
    const qreal top = item->mapToItem(content, QPointF()).y();
    const qreal maxY = list->property("contentHeight").toReal() - list->height();
    list->setProperty("contentY", std::clamp(top - 100, 0.0, std::max(0.0, maxY)));
    QCoreApplication::processEvents();
    return item;
}

// Waits until the page's flows have ended (its controller runs no action) and the work posted
// until then, end-of-frame callbacks included, has run: what a click led to shows by then,
// without betting on a fixed time.
void waitForPageFlows(const PageHarness &harness)
{
    auto *controller = harness.root()->findChild<SyncPageController *>();
    QVERIFY(controller);
    QTRY_COMPARE(controller->runningActions(), 0);
    awaitResult(yieldToLoop());
}

// A sheet inside an item, as the navigator would open it over the window.
const QByteArray kSheetHost = R"(
Item {
    property alias sheet: sheet
    SyncTargetPickerSheet {
        id: sheet
        title: "Send report.pdf"
        subtitle: "2.0 MB ready to send. Large files are prepared after approval."
        rows: [
            {"deviceId": "on", "displayName": "Studio desktop", "platform": "Linux", "reachable": true},
            {"deviceId": "off", "displayName": "Old laptop", "platform": "macOS", "reachable": false}
        ]
    }
}
)";

void populate(Fixture &f, LocalShareIngress groupIngress = LocalShareIngress::manual)
{
    f.dashboard->current.peers = {paired("p1"), paired("p2")};
    f.dashboard->current.discoveredPeers = {discovered("p2", kNow), discovered("tv", 0)};
    f.sync->current.connectedDeviceIds = {"p1"};
    FileTransferRecord first = incoming("t1", "b", TransferPhase::waitingForAccept, 2'000'000);
    first.relativePath = QStringLiteral("Holiday/a.jpg");
    FileTransferRecord second = incoming("t2", "b", TransferPhase::waitingForAccept, 3'000'000);
    second.relativePath = QStringLiteral("Holiday/b.jpg");
    FileTransferRecord third = incoming("t3", "b", TransferPhase::waitingForAccept, 1'000'000);
    third.relativePath = QStringLiteral("Holiday/c.jpg");
    f.transfers->current.transfers = {first, second, third, incoming("t9")};
    f.transfers->current.drafts
        = {draft("notes", "-", "-", 5'000), draft("a", "g", "Docs/a.txt", 100, groupIngress),
            draft("b", "g", "Docs/b.txt", 200, groupIngress)};
}

} // namespace

class TstSyncPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void withoutApprovalsTheNearbyCardComesFirst()
    {
        Fixture f;
        f.dashboard->current.peers = {paired("p1"), paired("p2")};
        f.dashboard->current.discoveredPeers = {discovered("tv", 0)};
        f.sync->current.connectedDeviceIds = {"p1"};
        PageHarness harness;
        QVERIFY(harness.load(kSyncPage, pageProperties(f)));
        QCOMPARE(visibleCards(harness), (QStringList {"nearbyCard", "sendNowCard"}));
        QVERIFY(harness.findAll(QStringLiteral("draftCard")).isEmpty());
        const QList<QQuickItem *> values = harness.findAll(QStringLiteral("infoValue"));
        QCOMPARE(values.size(), 3);
        QStringList shown;
        for (QQuickItem *value : values)
            shown.append(value->property("text").toString());
        QCOMPARE(shown, (QStringList {"2", "1", "1"}));
        PAXLUME_VERIFY_PAGE(harness, "sync-page-empty");
    }

    void approvingABatchAcceptsItsFilesInOrder()
    {
        Fixture f;
        populate(f);
        PageHarness harness;
        QVERIFY(harness.load(kSyncPage, pageProperties(f)));
        QCOMPARE(
            visibleCards(harness), (QStringList {"incomingCard", "nearbyCard", "sendNowCard"}));
        QCOMPARE(harness.findAll(QStringLiteral("approvalCard")).size(), 2);
        QCOMPARE(harness.findAll(QStringLiteral("draftCard")).size(), 2);

        harness.click(harness.find(QStringLiteral("approveButton")));
        QTRY_COMPARE(f.transfers->log, QStringList {"accept:t1"});
        f.transfers->releaseAccept(QStringLiteral("t1"));
        QTRY_COMPARE(f.transfers->log.size(), 3);
        QCOMPARE(f.transfers->log.last(), "accept:t2");
        f.transfers->releaseAccept(QStringLiteral("t2"));
        f.transfers->releaseAccept(QStringLiteral("t3"));
        QTRY_COMPARE(f.transfers->log,
            (QStringList {"accept:t1", "accepted:t1", "accept:t2", "accepted:t2", "accept:t3",
                "accepted:t3"}));

        // The first record being prepared ends the card.
        FileTransferSnapshot moved = f.transfers->current;
        moved.transfers[0].phase = TransferPhase::preparing;
        f.transfers->snapshots.add(moved);
        QTRY_COMPARE(harness.findAll(QStringLiteral("approvalCard")).size(), 1);
        PAXLUME_VERIFY_PAGE(harness, "sync-page-approved");
    }

    void declineRejectsTheCardsFiles()
    {
        Fixture f;
        populate(f);
        PageHarness harness;
        QVERIFY(harness.load(kSyncPage, pageProperties(f)));
        harness.click(harness.find(QStringLiteral("declineButton")));
        QTRY_COMPARE(f.transfers->log.size(), 6);
        QCOMPARE(f.transfers->log.mid(0, 3), (QStringList {"reject:t1", "reject:t2", "reject:t3"}));
    }

    void buttonsOpenThePanelsAndTheSheet()
    {
        Fixture f;
        populate(f);
        PageHarness harness;
        QVERIFY(harness.load(kSyncPage, pageProperties(f)));

        // Cancelled panels stage nothing.
        harness.click(inView(harness, harness.find(QStringLiteral("sendFilesButton"))));
        QTRY_COMPARE(harness.navigator.kinds(), QStringList {"files"});
        harness.click(inView(harness, harness.find(QStringLiteral("sendFolderButton"))));
        QTRY_COMPARE(harness.navigator.kinds(), (QStringList {"files", "folder"}));
        waitForPageFlows(harness);
        QVERIFY(f.transfers->stagedPaths.isEmpty());

        // "Choose device" on the first bundle: the sheet, then the send to the chosen device.
        harness.navigator.sheetResults.enqueue(QStringLiteral("p1"));
        harness.click(inView(harness, harness.find(QStringLiteral("chooseDeviceButton"))));
        QTRY_COMPARE(f.transfers->log, QStringList {"send:notes>p1"});
        const auto &request = harness.navigator.requests.last();
        QCOMPARE(request.kind, "sheet");
        QVERIFY(request.source.toString().endsWith("SyncTargetPickerSheet.qml"));
        QCOMPARE(request.properties["title"].toString(), "Send notes.txt");

        // An offline device given back by the sheet sends nothing.
        harness.navigator.sheetResults.enqueue(QStringLiteral("p2-unknown"));
        harness.click(inView(harness, harness.find(QStringLiteral("chooseDeviceButton"))));
        QTRY_COMPARE(harness.navigator.requests.size(), 4);
        waitForPageFlows(harness);
        QCOMPARE(f.transfers->log.size(), 1);
    }

    void removeAllRemovesOneAfterAnother()
    {
        Fixture f;
        populate(f);
        PageHarness harness;
        QVERIFY(harness.load(kSyncPage, pageProperties(f)));
        const QList<QQuickItem *> removes = harness.findAll(QStringLiteral("removeButton"));
        QCOMPARE(removes.size(), 2);
        QCOMPARE(PageHarness::accessibleName(removes[1]), "Remove all");
        harness.click(inView(harness, removes[1]));
        QTRY_COMPARE(
            f.transfers->log, (QStringList {"remove:a", "removed:a", "remove:b", "removed:b"}));
    }

    void pickerSheet()
    {
        PageHarness harness;
        QVERIFY(harness.loadData(kSheetHost));
        QObject *sheet = harness.root()->property("sheet").value<QObject *>();
        QVERIFY(sheet);
        QSignalSpy finished(sheet, SIGNAL(finished(QVariant)));
        QMetaObject::invokeMethod(sheet, "open");
        QTRY_VERIFY(sheet->property("opened").toBool());

        const QList<QQuickItem *> rows = harness.findAll(QStringLiteral("targetRow"));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0]->opacity(), 1.0);
        QCOMPARE(rows[1]->opacity(), 0.52);
        QVERIFY(harness.find(QStringLiteral("offlineTag")));
        QCOMPARE(harness.findAll(QStringLiteral("chevron")).size(), 1);
        QCOMPARE(PageHarness::accessibleName(rows[1]), "Old laptop, Offline");
        PAXLUME_VERIFY_PAGE(harness, "sync-target-picker");

        // The offline row takes no click and no focus. A choice would start closing the sheet
        // inside the click (opened turns false at once; finished only follows the exit
        // transition).
        harness.click(rows[1]);
        QVERIFY(sheet->property("opened").toBool());
        awaitResult(yieldToLoop());
        QVERIFY(sheet->property("opened").toBool());
        QCOMPARE(finished.size(), 0);
        QVERIFY(!rows[1]->activeFocusOnTab());

        // Escape closes with nothing chosen.
        harness.key(Qt::Key_Escape);
        QTRY_COMPARE(finished.size(), 1);
        QVERIFY(!finished.first().first().isValid());

        // Opened again: Enter on the reachable row chooses it, once.
        finished.clear();
        QMetaObject::invokeMethod(sheet, "open");
        QTRY_VERIFY(sheet->property("opened").toBool());
        QVERIFY(harness.tabTo(rows[0]));
        harness.key(Qt::Key_Return);
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toString(), "on");
    }

    void pendingNativeShareOpensThePickerOnce()
    {
        Fixture f;
        populate(f, LocalShareIngress::nativeShare);
        PageHarness harness;
        QVERIFY(harness.load(kSyncPage, pageProperties(f)));
        QTRY_COMPARE(harness.navigator.kinds(), QStringList {"sheet"});
        QCOMPARE(harness.navigator.requests.first().properties["title"].toString(), "Send Docs");
        // Two more states with the same share: once both have arrived and what they posted for
        // the end of the frame has run, still the one sheet.
        waitForPageFlows(harness);
        QSignalSpy states(f.notifier.get(), &SyncNotifier::stateChanged);
        f.transfers->snapshots.add(f.transfers->current);
        f.transfers->snapshots.add(f.transfers->current);
        QTRY_VERIFY(states.size() >= 2);
        waitForPageFlows(harness);
        QCOMPARE(harness.navigator.kinds(), QStringList {"sheet"});
        PAXLUME_VERIFY_PAGE(harness, "sync-page");
    }
};

QTEST_MAIN(TstSyncPage)
#include "tst_sync_page.moc"
