// What a drop on the window does, over fakes of the repositories, the target picker, the end of
// the frame and the toasts: the notices, what is staged and when, the picker and what its choice
// sends, and a zone that goes away while it waits.

#include "features/dashboard/dashboard_fakes.h"

#include "features/dashboard/presentation/app_global_file_dropzone_controller.h"

#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// One request to show the picker, kept with its arguments. `select` is stored but not run, so a
// test can make the choice itself, after the drop has ended.
struct PickerCall {
    DashboardSnapshot dashboard;
    QList<StagedLocalShare> drafts;
    AppGlobalFileDropzoneController::SelectTarget select;
    SyncStateSnapshot syncState;
};

QList<QUrl> localFiles(const QStringList &paths)
{
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls.append(path.startsWith(QLatin1Char('/')) ? QUrl::fromLocalFile(path) : QUrl(path));
    return urls;
}

// The zone is the last member, so it is destroyed before the recorders and the base's fakes, which
// its callbacks reach through `this`.
struct Fixture : DropzoneFakes {
    // Read each time the zone asks, so a test can still change it once the fixture is built.
    bool navigatorAvailable = true;
    QStringList steps; // the section switches, the frame ends and the staging, in order
    QList<PickerCall> pickerCalls;
    std::unique_ptr<AppGlobalFileDropzoneController> zone;

    Fixture()
    {
        QObject::connect(&notifier, &DashboardNotifier::stateChanged, &notifier,
            [this] { steps << QStringLiteral("section:") + notifier.selectedSectionName(); });
        // A test that sets its own `onStage` replaces this one, and "stage" is then no longer
        // written to `steps`.
        transfers->onStage = [this] { steps << QStringLiteral("stage"); };
        zone = std::make_unique<AppGlobalFileDropzoneController>(scriptedDependencies());
    }

    // Starts from the base's dependencies and replaces the three a test has to steer: the
    // navigator check, the picker and the wait for the frame.
    AppGlobalFileDropzoneController::Dependencies scriptedDependencies()
    {
        AppGlobalFileDropzoneController::Dependencies deps = dependencies();
        deps.rootNavigatorAvailable = [this] { return navigatorAvailable; };
        // The picker records and closes on a later turn without choosing. Nothing is sent unless
        // the test runs the recorded `select`.
        deps.showTargetPicker =
            [this](DashboardSnapshot dashboardSnapshot, QList<StagedLocalShare> drafts,
                AppGlobalFileDropzoneController::SelectTarget select, SyncStateSnapshot syncState) {
                pickerCalls.append({dashboardSnapshot, drafts, select, syncState});
                return laterTurnTask();
            };
        // "frame" is written when the wait begins. The task ends on a later turn, which leaves a
        // gap in which a test can destroy the zone.
        deps.waitForFrameEnd = [this] {
            steps << QStringLiteral("frame");
            return laterTurnTask();
        };
        return deps;
    }

    // The lambdas above return this task and are not coroutines themselves, so no suspended frame
    // depends on their captures. Being static, the task holds no pointer to the fixture either.
    static QCoro::Task<void> laterTurnTask() { co_await laterTurn(); }

    // Runs one drop to its end, so the recorders can be read straight after. A failed QVERIFY
    // leaves only this helper: the failure is recorded, but the calling test goes on.
    void drop(const QStringList &paths)
    {
        const auto outcome = observe(zone->handleDroppedFiles(localFiles(paths)));
        QVERIFY(waitDone(outcome));
        QVERIFY(outcome->succeeded());
    }
};

} // namespace

class TestAppGlobalFileDropzoneController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row starts on the history section, index 1. An expected section of 1 therefore means
    // the drop left the page alone, and 0 means it moved to sync.
    void dropOutcomes_data()
    {
        QTest::addColumn<bool>("onboarded");
        QTest::addColumn<int>("peers");
        QTest::addColumn<bool>("navigator");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QStringList>("unstageable");
        QTest::addColumn<QStringList>("toasts");
        // One inner list for each staging call. An empty outer list means staging was not asked
        // for, while {{}} means one call with no paths.
        QTest::addColumn<QList<QStringList>>("staged");
        QTest::addColumn<bool>("picker");
        QTest::addColumn<int>("section");

        const QString a = QStringLiteral("/home/me/a.txt");
        const QString b = QStringLiteral("/home/me/b.png");
        const QString c = QStringLiteral("/home/me/Photos");
        const QString web = QStringLiteral("https://example.org/c.txt");

        QTest::newRow("no items") << true << 1 << true << QStringList() << QStringList()
                                  << QStringList() << QList<QStringList>() << false << 1;
        // Setup is checked before anything else happens: the section stays at 1 and no path is
        // staged.
        QTest::newRow("not onboarded")
            << false << 1 << true << QStringList {a} << QStringList()
            << QStringList {QStringLiteral("Finish setup before sending files.")}
            << QList<QStringList>() << false << 1;
        // Files are staged even with nobody to send them to, so the notice can say they are ready.
        QTest::newRow("one file, no paired device")
            << true << 0 << true << QStringList {a} << QStringList()
            << QStringList {QStringLiteral("File ready. Pair a device to send it.")}
            << QList<QStringList> {{a}} << false << 0;
        QTest::newRow("two files, no paired device")
            << true << 0 << true << QStringList {a, b} << QStringList()
            << QStringList {QStringLiteral("2 files ready. Pair a device to send them.")}
            << QList<QStringList> {{a, b}} << false << 0;
        // This notice carries no count, unlike the one for a missing device, so three files give
        // the same text as one.
        QTest::newRow("no root navigator, three files")
            << true << 1 << false << QStringList {a, b, c} << QStringList()
            << QStringList {QStringLiteral("File ready. Open Paxlume to choose a device.")}
            << QList<QStringList> {{a, b, c}} << false << 0;
        // Staging is called with the path but yields no draft. The controller then shows neither a
        // notice nor the picker, though the section has already changed.
        QTest::newRow("nothing staged") << true << 1 << true << QStringList {a} << QStringList {a}
                                        << QStringList() << QList<QStringList> {{a}} << false << 0;
        QTest::newRow("paired device: the picker")
            << true << 1 << true << QStringList {a, b} << QStringList() << QStringList()
            << QList<QStringList> {{a, b}} << true << 0;
        // The web address is dropped before staging, so of {web, a} only {a} reaches the
        // repository.
        QTest::newRow("items without a path are left out")
            << true << 1 << true << QStringList {web, a} << QStringList() << QStringList()
            << QList<QStringList> {{a}} << true << 0;
        // With every item filtered out, staging is still called once, with an empty list.
        // Returning early here would keep the engine from reporting the problem.
        QTest::newRow("only items without a path: the engine reports")
            << true << 1 << true << QStringList {web} << QStringList() << QStringList()
            << QList<QStringList> {{}} << false << 0;
    }
    void dropOutcomes()
    {
        QFETCH(bool, onboarded);
        QFETCH(int, peers);
        QFETCH(bool, navigator);
        QFETCH(QStringList, items);
        QFETCH(QStringList, unstageable);
        QFETCH(QStringList, toasts);
        QFETCH(QList<QStringList>, staged);
        QFETCH(bool, picker);
        QFETCH(int, section);

        Fixture fixture;
        fixture.dashboard->current.isOnboarded = onboarded;
        for (int i = 0; i < peers; ++i)
            fixture.dashboard->current.peers.append(
                pairedPeer(QStringLiteral("peer-%1").arg(i), QStringLiteral("Laptop")));
        fixture.navigatorAvailable = navigator;
        fixture.transfers->unstageable = unstageable;
        // Sync is the section a drop moves to, so the test has to start from another one for the
        // switch to show.
        fixture.notifier.selectSection(DashboardSection::history);

        fixture.drop(items);

        QCOMPARE(fixture.toasts, toasts);
        QCOMPARE(fixture.transfers->stagedCalls, staged);
        QCOMPARE(fixture.pickerCalls.size(), picker ? 1 : 0);
        QCOMPARE(fixture.notifier.selectedIndex(), section);
        // Holds for every row: without a choice in the picker, no draft may leave.
        QVERIFY(fixture.transfers->sent.isEmpty());
    }

    void theSectionSwitchesBeforeStaging()
    {
        Fixture fixture;
        fixture.notifier.selectSection(DashboardSection::history);
        // Selecting history above was itself written to `steps`, so it is cleared out before the
        // drop.
        fixture.steps.clear();
        fixture.drop({QStringLiteral("/tmp/a")});
        // The frame wait sits between the switch and the staging, so the sync section can be shown
        // before the staging starts.
        QCOMPARE(fixture.steps,
            QStringList({QStringLiteral("section:sync"), QStringLiteral("frame"),
                QStringLiteral("stage")}));
    }

    void thePickerGetsTheLatestSnapshotsAndItsChoiceSendsTheDrafts()
    {
        Fixture fixture;
        // A device paired while the files were being staged is offered.
        fixture.transfers->onStage = [&fixture] {
            // This changes `current` without publishing it. The picker can list the second device
            // only if the dashboard is read again after the staging has begun.
            fixture.dashboard->current.peers.append(
                pairedPeer(QStringLiteral("peer-new"), QStringLiteral("Tablet")));
        };
        fixture.dashboard->current.peers.append(
            pairedPeer(QStringLiteral("peer-1"), QStringLiteral("Laptop")));
        fixture.sync->current.connectedDeviceIds = {QStringLiteral("peer-1")};

        fixture.drop(
            {QStringLiteral("/tmp/a"), QStringLiteral("/tmp/b"), QStringLiteral("/tmp/c")});

        // Checked first because `first()` below needs a non-empty list.
        QCOMPARE(fixture.pickerCalls.size(), 1);
        const PickerCall &call = fixture.pickerCalls.first();
        // peer-1 from the start and peer-new from the staging hook.
        QCOMPARE(call.dashboard.peers.size(), 2);
        QCOMPARE(call.drafts.size(), 3);
        QCOMPARE(call.syncState.connectedDeviceIds, QStringList {QStringLiteral("peer-1")});
        QVERIFY(fixture.transfers->sent.isEmpty());

        // The drop has already ended here, so the stored callback has to work on its own, with the
        // drafts it was given.
        const auto sent = observe(call.select(QStringLiteral("peer-1")));
        QVERIFY(waitDone(sent));
        QCOMPARE(fixture.transfers->sent.size(), 1);
        // Each sent item pairs the draft ids, in the order of the dropped paths, with the chosen
        // device.
        QCOMPARE(fixture.transfers->sent.first().first,
            QStringList(
                {QStringLiteral("draft-1"), QStringLiteral("draft-2"), QStringLiteral("draft-3")}));
        QCOMPARE(fixture.transfers->sent.first().second, QStringLiteral("peer-1"));
    }

    // The zone is destroyed while it waits for the frame to end, or while the paths are staged.
    void aZoneGoneMidwayStopsThere_data()
    {
        QTest::addColumn<bool>("duringStaging");
        // Destroyed during the frame wait, the zone never asks for staging. Destroyed later, its
        // one call has already been made and stays recorded.
        QTest::addColumn<int>("stagedCalls");
        QTest::newRow("during the frame wait") << false << 0;
        QTest::newRow("during the staging") << true << 1;
    }
    void aZoneGoneMidwayStopsThere()
    {
        QFETCH(bool, duringStaging);
        QFETCH(int, stagedCalls);
        Fixture fixture;
        fixture.dashboard->current.peers.append(
            pairedPeer(QStringLiteral("peer-1"), QStringLiteral("Laptop")));
        // Called directly and not through drop(), which would wait for the end and leave no moment
        // to destroy the zone.
        const auto outcome
            = observe(fixture.zone->handleDroppedFiles(localFiles({QStringLiteral("/tmp/a")})));
        if (duringStaging)
            QVERIFY(QTest::qWaitFor([&] { return !fixture.transfers->stagedCalls.isEmpty(); }));
        // When not waiting for the staging, this runs before the event loop has turned, so the
        // frame wait is still open.
        fixture.zone.reset();
        QVERIFY(waitDone(outcome));
        // The handling has to end normally without its zone: a coroutine that wakes up must notice
        // that the zone is gone before it uses any of its members.
        QVERIFY(outcome->succeeded());
        QCOMPARE(fixture.transfers->stagedCalls.size(), stagedCalls);
        QVERIFY(fixture.pickerCalls.isEmpty());
        QVERIFY(fixture.toasts.isEmpty());
    }

    // A drop ends the drag just as leaving does, so the overlay must not stay up after it.
    void theOverlayFlagFollowsTheDrag()
    {
        Fixture fixture;
        QSignalSpy flag(fixture.zone.get(), &AppGlobalFileDropzoneController::dragActiveChanged);
        fixture.zone->dragEntered();
        QVERIFY(fixture.zone->dragActive());
        fixture.zone->dragExited();
        QVERIFY(!fixture.zone->dragActive());
        fixture.zone->dragEntered();
        fixture.zone->dropped({});
        QVERIFY(!fixture.zone->dragActive());
        // Enter, exit, enter and drop change the flag once each.
        QCOMPARE(flag.size(), 4);
        // Lets work started by dropped() run, as the check for no staging would otherwise pass too
        // early.
        runPostedWork();
        QVERIFY(fixture.transfers->stagedCalls.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestAppGlobalFileDropzoneController)
#include "tst_app_global_file_dropzone_controller.moc"
