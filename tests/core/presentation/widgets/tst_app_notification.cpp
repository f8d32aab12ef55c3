// In-app toasts: the model on manual time over a recording overlay host (blank messages, order,
// expiry per tone, the overlay gone and back, no host), then the real overlay in an offscreen
// window: clicks pass through while no toast is shown, and a message is shown as plain text.

#include "support/quick_item_search.h"

#include "core/async/scheduler.h"
#include "core/presentation/widgets/app_notification.h"
#include "core/presentation/widgets/toast_overlay_host.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace paxlume;
using paxlume::test::findItem;

namespace {

// Counts insertions and removals apart from the current state, so a test can tell one lasting
// overlay from one that was taken down and put back.
class RecordingOverlayHost final : public ToastOverlayHosting {
public:
    bool canInsert = true;
    int inserts = 0;
    int removals = 0;
    bool shown = false;

    bool insertOverlay() override
    {
        // A refusal changes neither the counter nor `shown`, so `inserts` counts successful
        // insertions only.
        if (!canInsert)
            return false;
        ++inserts;
        shown = true;
        return true;
    }
    void removeOverlay() override
    {
        ++removals;
        shown = false;
    }
};

// Keeps the model's own row order, so one comparison checks both which toasts are listed and how
// they are sorted.
QStringList messages(const AppNotificationModel &model)
{
    QStringList result;
    for (const auto &item : model.items())
        result.append(item.message);
    return result;
}

// The MouseArea is declared before the host and so lies beneath it: `clicks` grows only when a
// press gets past the host and whatever it shows.
const char *const kRootQml = R"(
import QtQuick
import Paxlume.Ui

Item {
    width: 450
    height: 700
    property int clicks: 0

    MouseArea {
        anchors.fill: parent
        onClicked: parent.clicks += 1
    }
    ToastOverlayHost {
        objectName: "toastHost"
        anchors.fill: parent
    }
}
)";

} // namespace

class TestAppNotification : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void blankShowsNothing()
    {
        ManualScheduler scheduler;
        RecordingOverlayHost host;
        AppNotificationModel model(scheduler);
        model.attachOverlayHost(&host);
        // Spaces alone and a null string both count as blank, and the error tone makes no
        // exception.
        model.show(QStringLiteral("  "), AppNotification::kInfoMs, AppNotificationTone::info);
        model.show(QString(), AppNotification::kInfoMs, AppNotificationTone::error);
        QCOMPARE(model.count(), 0);
        QCOMPARE(host.inserts, 0);
        // A blank message must not start an expiry timer either.
        QCOMPARE(scheduler.pendingTimerCount(), 0);
    }

    void newestFirstEachWithItsOwnTime()
    {
        ManualScheduler scheduler;
        RecordingOverlayHost host;
        AppNotificationModel model(scheduler);
        model.attachOverlayHost(&host);

        // The spaces around the text are trimmed, as the expected lists below show. On the manual
        // clock the toasts appear at 0, 1,000 and 2,500 ms, so they expire at 6,000, 7,000 and
        // 6,500 ms: the newest goes before the middle one.
        model.show(QStringLiteral(" first "), AppNotification::kInfoMs, AppNotificationTone::info);
        scheduler.advanceMs(1'000);
        model.show(QStringLiteral("second"), AppNotification::kErrorMs, AppNotificationTone::error);
        scheduler.advanceMs(1'500);
        model.show(
            QStringLiteral("third"), AppNotification::kSuccessMs, AppNotificationTone::success);
        QCOMPARE(messages(model), (QStringList {"third", "second", "first"}));
        // Three toasts share one insertion, because the overlay goes in with the first and stays
        // while the list is not empty.
        QCOMPARE(host.inserts, 1);
        const QRegularExpression idForm(QStringLiteral("^notif_\\d+_\\d+$"));
        QVERIFY(idForm.match(model.items().first().id).hasMatch());
        QVERIFY(model.items()[0].id != model.items()[1].id);
        // Row 1 is "second". The role hands QML the tone's name as text, not the enum value.
        QCOMPARE(model.data(model.index(1), AppNotificationModel::ToneRole),
            QVariant(QStringLiteral("error")));

        // The info toast goes 6 s after it was shown, while newer ones stay.
        scheduler.advanceMs(3'499);
        QCOMPARE(messages(model), (QStringList {"third", "second", "first"}));
        scheduler.advanceMs(1);
        QCOMPARE(messages(model), (QStringList {"third", "second"}));
        // The success toast 4 s after it was shown, the error toast 6 s after.
        scheduler.advanceMs(499);
        QCOMPARE(messages(model), (QStringList {"third", "second"}));
        scheduler.advanceMs(1);
        QCOMPARE(messages(model), (QStringList {"second"}));
        // One toast is left, so the overlay has to stay; it is removed once, when the count
        // reaches zero.
        QVERIFY(host.shown);
        scheduler.advanceMs(499);
        QCOMPARE(model.count(), 1);
        scheduler.advanceMs(1);
        QCOMPARE(model.count(), 0);
        QCOMPARE(host.removals, 1);
        QVERIFY(!host.shown);
    }

    void closingTheLastRemovesTheOverlayAndTheNextBringsItBack()
    {
        ManualScheduler scheduler;
        RecordingOverlayHost host;
        AppNotificationModel model(scheduler);
        model.attachOverlayHost(&host);
        model.show(
            QStringLiteral("one"), AppNotification::kWarningMs, AppNotificationTone::warning);
        // The id is copied, because the item it comes from is gone after the dismissal.
        const QString id = model.items().first().id;
        model.dismiss(id);
        QCOMPARE(model.count(), 0);
        QCOMPARE(host.removals, 1);
        // Dismissing also cancels the toast's expiry timer; a leftover one would still be pending
        // here.
        QCOMPARE(scheduler.pendingTimerCount(), 0);
        // A second dismissal finds nothing.
        model.dismiss(id);
        QCOMPARE(host.removals, 1);

        model.show(QStringLiteral("two"), AppNotification::kInfoMs, AppNotificationTone::info);
        QCOMPARE(host.inserts, 2);
        QCOMPARE(messages(model), QStringList {"two"});
    }

    void withoutAHostNothingIsListed()
    {
        ManualScheduler scheduler;
        AppNotificationModel model(scheduler);
        model.show(QStringLiteral("lost"), AppNotification::kInfoMs, AppNotificationTone::info);
        QCOMPARE(model.count(), 0);
        QCOMPARE(scheduler.pendingTimerCount(), 0);

        RecordingOverlayHost host;
        // This time a host is attached but refuses the overlay. The outcome must equal having no
        // host: no row and no timer for a toast nobody could see.
        host.canInsert = false;
        model.attachOverlayHost(&host);
        model.show(QStringLiteral("lost"), AppNotification::kInfoMs, AppNotificationTone::info);
        QCOMPARE(model.count(), 0);
        QCOMPARE(scheduler.pendingTimerCount(), 0);
        // The host is declared after the model and so destroyed before it; detaching keeps the
        // model from pointing at a dead host.
        model.detachOverlayHost(&host);
    }

    void overlayInAWindow()
    {
        // Qt wants the graphics API chosen before the first window is created; the software
        // renderer needs no GPU.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("root.qml"));
        {
            // The inner scope closes the file, which flushes it to disk before the view loads it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(kRootQml);
        }
        QQuickView view;
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.setSource(QUrl::fromLocalFile(path));
        QVERIFY2(view.status() == QQuickView::Ready, qPrintable(view.errors().value(0).toString()));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *root = view.rootObject();
        auto *host = root->findChild<ToastOverlayHost *>(QStringLiteral("toastHost"));
        QVERIFY(host);

        // No toast, no overlay: the click reaches the window below.
        QVERIFY(!host->overlay());
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(225, 40));
        QTRY_COMPARE(root->property("clicks").toInt(), 1);

        // The static call goes through the shared model, the same one whose count is read below,
        // and the overlay exists as soon as it returns.
        AppNotification::error(QStringLiteral("<b>x</b>"));
        QVERIFY(host->overlay());
        // It sits in the window's overlay layer, above pages and popups.
        QVERIFY(host->overlay()->parentItem() != host);
        // The card may be created a little later than the overlay, so the search is repeated until
        // it is found.
        QTRY_VERIFY(findItem(host->overlay(), QStringLiteral("toastMessage")));
        auto *message = findItem(host->overlay(), QStringLiteral("toastMessage"));
        // The tags must stay visible as characters; a rich text format would turn them into bold
        // type.
        QCOMPARE(message->property("text").toString(), QStringLiteral("<b>x</b>"));
        QCOMPARE(message->property("textFormat").toInt(), int(Qt::PlainText));

        // Outside the cards, clicks still pass.
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(225, 600));
        QTRY_COMPARE(root->property("clicks").toInt(), 2);

        // The close button dismisses the toast, and the overlay goes with the last one.
        auto *close = findItem(host->overlay(), QStringLiteral("dismissToast"));
        QVERIFY(close);
        // The click needs window coordinates, so the button's centre is mapped out of its own
        // coordinate system.
        const QPointF centre = close->mapToScene(QPointF(close->width() / 2, close->height() / 2));
        QTest::mouseClick(&view, Qt::LeftButton, {}, centre.toPoint());
        QTRY_COMPARE(AppNotificationModel::instance().count(), 0);
        QVERIFY(!host->overlay());
        // Still 2: the button took the click and did not let it fall through to the MouseArea.
        QCOMPARE(root->property("clicks").toInt(), 2);
    }
};

QTEST_MAIN(TestAppNotification)
#include "tst_app_notification.moc"
