// The window-wide drop zone in a real offscreen window: drags entering and leaving the window
// show and hide the overlay and stage nothing; a drop hands its files to the controller; and a
// preview of the overlay.

#include "features/dashboard/dashboard_fakes.h"
#include "support/page_test_harness.h"

#include "features/dashboard/presentation/app_global_file_dropzone_controller.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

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

struct Fixture : DropzoneFakes {
    PageHarness harness;
    AppGlobalFileDropzoneController controller;
    QMimeData files;

    Fixture()
    {
        controller.setDependencies(dependencies());
        files.setUrls({QUrl::fromLocalFile(QStringLiteral("/home/me/a.txt"))});
    }

    bool load()
    {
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
    void send(QEvent::Type type)
    {
        const QPoint centre(225, 350);
        if (type == QEvent::DragLeave) {
            QDragLeaveEvent leave;
            QCoreApplication::sendEvent(&harness.view(), &leave);
        } else if (type == QEvent::Drop) {
            QDropEvent drop(centre, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&harness.view(), &drop);
        } else {
            QDragEnterEvent enter(centre, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&harness.view(), &enter);
        }
    }
};

} // namespace

class TestAppGlobalFileDropzone : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aDragInAndOutShowsAndHidesTheOverlayOnly()
    {
        Fixture fixture;
        QVERIFY(fixture.load());
        QVERIFY(!fixture.overlay()->isVisible());

        fixture.send(QEvent::DragEnter);
        QVERIFY(fixture.controller.dragActive());
        QTRY_COMPARE(fixture.overlay()->opacity(), 1.0);
        QVERIFY(fixture.overlay()->isVisible());
        QCOMPARE(fixture.overlay()->scale(), 1.0);
        QVERIFY(!fixture.overlay()->isEnabled()); // it never takes input
        PAXLUME_VERIFY_PAGE(fixture.harness, QStringLiteral("drop-overlay"));

        fixture.send(QEvent::DragLeave);
        QVERIFY(!fixture.controller.dragActive());
        QTRY_VERIFY(!fixture.overlay()->isVisible());
        runPostedWork();
        QVERIFY(fixture.transfers->stagedCalls.isEmpty());
        QVERIFY(fixture.toasts.isEmpty());
        QCOMPARE(fixture.notifier.selectedIndex(), 0);
    }

    void aDropHidesTheOverlayAndStagesTheFiles()
    {
        Fixture fixture;
        QVERIFY(fixture.load());
        fixture.notifier.selectSection(DashboardSection::history);
        QSignalSpy handled(&fixture.controller, &AppGlobalFileDropzoneController::dropHandled);
        fixture.send(QEvent::DragEnter);
        fixture.send(QEvent::Drop);
        QVERIFY(!fixture.controller.dragActive());
        QVERIFY(handled.wait(3000));
        QCOMPARE(fixture.transfers->stagedCalls,
            QList<QStringList> {{QStringLiteral("/home/me/a.txt")}});
        QCOMPARE(fixture.notifier.selectedIndex(), 0);
        QCOMPARE(
            fixture.toasts, QStringList {QStringLiteral("File ready. Pair a device to send it.")});
        QTRY_VERIFY(!fixture.overlay()->isVisible());
    }
};

QTEST_MAIN(TestAppGlobalFileDropzone)
#include "tst_app_global_file_dropzone.moc"
