// The window-wide drop zone in a real offscreen window: drags entering and leaving the window
// show and hide the overlay and stage nothing; a drop hands its files to the controller; and a
// preview of the overlay.

#include "features/dashboard/dashboard_fakes.h"
#include "features/sync/sync_fixture.h"
#include "support/page_test_harness.h"

#include "core/presentation/navigation/screen_navigator.h"
#include "features/dashboard/presentation/app_global_file_dropzone_controller.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// The root is 450 by 700, and sendDrag() relies on that for its drop point. The inner Rectangle
// stands in for the page that the overlay has to cover.
const QByteArray kZone = R"(
AppGlobalFileDropzone {
    width: 450
    height: 700
    Rectangle {
        anchors.fill: parent
        color: AppTheme.background
        AppText {
            anchors.centerIn: parent
            role: "titleLarge"
            text: "Window content"
        }
    }
}
)";

// A drag over the window's middle, as the platform delivers it.
void sendDrag(QQuickView &window, QMimeData &files, QEvent::Type type)
{
    // Half of the 450 by 700 zone. sendEvent() delivers before it returns, so tests can check
    // dragActive() on the next line.
    const QPoint centre(225, 350);
    // A leave event has neither position nor data, so `files` goes unused here. Types other than
    // leave and drop are sent as an enter.
    if (type == QEvent::DragLeave) {
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(&window, &leave);
    } else if (type == QEvent::Drop) {
        QDropEvent drop(centre, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &drop);
    } else {
        QDragEnterEvent enter(centre, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &enter);
    }
}

// The fakes are a base class, so they are built before the controller and destroyed after it, as
// the pointers in its dependencies require.
struct ZoneWorld : DropzoneFakes {
    PageHarness harness;
    AppGlobalFileDropzoneController controller;
    QMimeData files;

    ZoneWorld()
    {
        controller.setDependencies(dependencies());
        files.setUrls({QUrl::fromLocalFile(QStringLiteral("/home/me/a.txt"))});
    }

    bool load()
    {
        // Has to succeed before overlay() or send() is of use, since overlay() searches below the
        // loaded root. The QML sees the controller under the name `controller`.
        const bool loaded = harness.loadData(
            kZone, {{QStringLiteral("controller"), QVariant::fromValue(&controller)}});
        if (!loaded)
            qWarning().noquote() << harness.warnings().join(QLatin1Char('\n'));
        return loaded;
    }
    QQuickItem *overlay() const
    {
        return harness.root()->findChild<QQuickItem *>(QStringLiteral("fileDropOverlay"));
    }
    void send(QEvent::Type type) { sendDrag(harness.view(), files, type); }
};

} // namespace

class TestAppGlobalFileDropzone : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aDragInAndOutShowsAndHidesTheOverlayOnly()
    {
        ZoneWorld fixture;
        QVERIFY(fixture.load());
        QVERIFY(!fixture.overlay()->isVisible());

        fixture.send(QEvent::DragEnter);
        QVERIFY(fixture.controller.dragActive());
        // The controller's flag changes at once, but the overlay's opacity is polled until it
        // reaches its final value; the later checks and the preview need the finished state.
        QTRY_COMPARE(fixture.overlay()->opacity(), 1.0);
        QVERIFY(fixture.overlay()->isVisible());
        QCOMPARE(fixture.overlay()->scale(), 1.0);
        QVERIFY(!fixture.overlay()->isEnabled()); // it never takes input
        PAXLUME_VERIFY_PAGE(fixture.harness, QStringLiteral("drop-overlay"));

        fixture.send(QEvent::DragLeave);
        QVERIFY(!fixture.controller.dragActive());
        QTRY_VERIFY(!fixture.overlay()->isVisible());
        // Staging would run asynchronously, so pending work is run first; otherwise the empty
        // lists below could just mean that it was too early to look.
        runPostedWork();
        QVERIFY(fixture.transfers->stagedCalls.isEmpty());
        QVERIFY(fixture.toasts.isEmpty());
        QCOMPARE(fixture.notifier.selectedIndex(), 0);
    }

    // Only files are taken: dragged text and a dragged web link show nothing and stage nothing.
    void aDragWithoutFilesIsRefused_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::newRow("text") << QStringLiteral("copied words") << QList<QUrl> {};
        // This row does carry a URL, but with the https scheme, so having URLs is not enough: they
        // have to point at local files.
        QTest::newRow("link") << QStringLiteral("https://example.org/a")
                              << QList<QUrl> {QUrl(QStringLiteral("https://example.org/a"))};
    }

    void aDragWithoutFilesIsRefused()
    {
        QFETCH(QString, text);
        QFETCH(QList<QUrl>, urls);
        ZoneWorld fixture;
        QVERIFY(fixture.load());
        QMimeData dragged;
        dragged.setText(text);
        if (!urls.isEmpty())
            dragged.setUrls(urls);
        sendDrag(fixture.harness.view(), dragged, QEvent::DragEnter);
        QVERIFY(!fixture.controller.dragActive());
        // The drop is sent even though the enter was refused, to check that the drop handling
        // turns the data away by itself.
        sendDrag(fixture.harness.view(), dragged, QEvent::Drop);
        runPostedWork();
        QVERIFY(!fixture.overlay()->isVisible());
        QVERIFY(fixture.transfers->stagedCalls.isEmpty());
        QVERIFY(fixture.toasts.isEmpty());
        QVERIFY(fixture.harness.warnings().isEmpty());
    }

    void aDropHidesTheOverlayAndStagesTheFiles()
    {
        ZoneWorld fixture;
        QVERIFY(fixture.load());
        // Moves away from section 0 first, so that index 0 at the end shows that the drop switched
        // the section.
        fixture.notifier.selectSection(DashboardSection::history);
        QSignalSpy handled(&fixture.controller, &AppGlobalFileDropzoneController::dropHandled);
        fixture.send(QEvent::DragEnter);
        fixture.send(QEvent::Drop);
        QVERIFY(!fixture.controller.dragActive());
        // Staging answers on a later loop turn, so dropHandled comes after the drop event has
        // returned; the spy is set up before the drop for that reason.
        QVERIFY(handled.wait(3000));
        // One call with one entry: the file URL has been turned into a plain local path.
        QCOMPARE(fixture.transfers->stagedCalls,
            QList<QStringList> {{QStringLiteral("/home/me/a.txt")}});
        QCOMPARE(fixture.notifier.selectedIndex(), 0);
        // The scripted dashboard has no peers, so there is nothing to send to and the file stays
        // staged.
        QCOMPARE(
            fixture.toasts, QStringList {QStringLiteral("File ready. Pair a device to send it.")});
        QTRY_VERIFY(!fixture.overlay()->isVisible());
    }

    // Three files with one paired device that is neither connected nor nearby: the real picker
    // sheet lists it dimmed and "Offline"; dismissing the sheet sends nothing and leaves the
    // three drafts as one bundle.
    void threeFilesWithAnOfflineDeviceOpenThePickerAndStayStaged()
    {
        // This test uses the sync section's fakes in place of ZoneWorld, so that the drop zone and
        // the sync notifier work on the same repositories.
        Fixture sync; // the sync section's fakes and notifier
        sync.dashboard->current.isOnboarded = true;
        sync.dashboard->current.peers = {paired(QStringLiteral("p1"))};
        // The drafts share the batch id b1; the last check expects them grouped into one bundle.
        sync.transfers->stageResult = {draft(QStringLiteral("d1"), QStringLiteral("b1")),
            draft(QStringLiteral("d2"), QStringLiteral("b1")),
            draft(QStringLiteral("d3"), QStringLiteral("b1"))};
        // Made before the drop, so that it is already there when the staged drafts are published
        // at the end.
        SyncNotifier &syncNotifier = sync.makeNotifier();
        DashboardNotifier dashboard(sync.dashboard);
        PageHarness harness;
        // Runs on the harness window and is declared after it, so it is destroyed while the window
        // still exists.
        QuickScreenNavigator sheets(harness.view());
        ScreenNavigator *navigator = &sheets;

        AppGlobalFileDropzoneController controller;
        AppGlobalFileDropzoneController::Dependencies deps;
        deps.dashboard = sync.dashboard;
        deps.sync = sync.sync;
        deps.stageLocalPaths = std::make_shared<StageLocalPaths>(sync.transfers);
        deps.sendStagedFiles = std::make_shared<SendStagedFiles>(sync.transfers);
        deps.dashboardNotifier = &dashboard;
        deps.rootNavigatorAvailable = [] { return true; };
        // The picker asks for its navigator through a function. `navigator` is a pointer to the
        // base type, so the lambda returns a ScreenNavigator pointer.
        deps.showTargetPicker
            = AppGlobalFileDropzoneController::targetPickerOn([navigator] { return navigator; });
        controller.setDependencies(std::move(deps));
        QVERIFY(harness.loadData(
            kZone, {{QStringLiteral("controller"), QVariant::fromValue(&controller)}}));

        QMimeData files;
        files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a")),
            QUrl::fromLocalFile(QStringLiteral("/tmp/b")),
            QUrl::fromLocalFile(QStringLiteral("/tmp/c"))});
        QSignalSpy handled(&controller, &AppGlobalFileDropzoneController::dropHandled);
        sendDrag(harness.view(), files, QEvent::DragEnter);
        sendDrag(harness.view(), files, QEvent::Drop);

        // The row appears only after staging has answered and the sheet is built, so its existence
        // is awaited before the pointer is taken.
        QTRY_VERIFY(harness.find(QStringLiteral("targetRow")));
        QQuickItem *row = harness.find(QStringLiteral("targetRow"));
        // The sheet has slid in once the row stops moving.
        qreal lastY = -1;
        // Each poll compares the row's y with that of the poll before, and the row's bottom must
        // lie within the 700 high window. With a row 60 high and polls at y 760, 620 and 620, the
        // first two differ from their predecessor (-1, then 760); the third matches and 680 fits,
        // so the row counts as settled. The bounds check keeps a row resting below the edge,
        // before the slide starts, from passing.
        QTRY_VERIFY([&] {
            const qreal y = row->mapToScene(QPointF(0, 0)).y();
            const bool settled = qFuzzyCompare(y, lastY) && y + row->height() <= 700;
            lastY = y;
            return settled;
        }());
        QCOMPARE(row->opacity(), 0.52);
        QVERIFY(harness.find(QStringLiteral("offlineTag")));
        // One staging call holds the three paths in drop order, not one call per file.
        QCOMPARE(sync.transfers->stagedPaths,
            QList<QStringList>(
                {{QStringLiteral("/tmp/a"), QStringLiteral("/tmp/b"), QStringLiteral("/tmp/c")}}));
        PAXLUME_VERIFY_PAGE(harness, QStringLiteral("drop-picker"));

        // Escape dismisses the sheet without a choice. dropHandled is awaited after the key,
        // because handling the drop includes waiting for the picker's answer.
        harness.key(Qt::Key_Escape);
        QVERIFY(handled.wait(3000));
        QVERIFY(sync.transfers->log.isEmpty()); // nothing sent, nothing removed

        // The engine publishes the staged drafts: one bundle of three on the sync page.
        FileTransferSnapshot transfers;
        // The test plays the engine here: it puts the staged drafts into a snapshot and adds it to
        // the stream that feeds the sync page.
        transfers.drafts = sync.transfers->stageResult;
        sync.transfers->snapshots.add(transfers);
        // The stream reaches the notifier on a later turn, so the bundle count is polled; once it
        // is 1, the drafts inside can be compared directly.
        QTRY_COMPARE(syncNotifier.state().visibleDraftBundles().size(), 1);
        QCOMPARE(syncNotifier.state().visibleDraftBundles().first().drafts.size(), 3);
    }
};

QTEST_MAIN(TestAppGlobalFileDropzone)
#include "tst_app_global_file_dropzone.moc"
